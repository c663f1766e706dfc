// Reading JSON answers that may hold anything: missing members and wrong types read as
// "nothing" instead of throwing.

export function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** Walks `path` through nested objects; undefined where it breaks off. */
export function dig(v: unknown, ...path: string[]): unknown {
  let at = v;
  for (const key of path) {
    if (!isObject(at)) return undefined;
    at = at[key];
  }
  return at;
}

/** The objects of a list, or an empty list for anything else. */
export function listOf<T>(v: unknown): T[] {
  return Array.isArray(v) ? (v.filter(isObject) as T[]) : [];
}
