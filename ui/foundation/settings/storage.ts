// Guarded access to the web view's local storage. Storage can be missing, full or
// blocked, and may hold anything: a failed read behaves as an absent key, a failed
// write is ignored, and text that is not JSON reads as absent.
import type { StorageKey } from './keys';

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage ?? undefined;
  } catch {
    return undefined;
  }
}

/** The stored text, or null when absent or unreadable. */
export function readText(key: StorageKey): string | null {
  try {
    const text = storage()?.getItem(key);
    return typeof text === 'string' ? text : null;
  } catch {
    return null;
  }
}

export function writeText(key: StorageKey, text: string): void {
  try {
    storage()?.setItem(key, text);
  } catch {
    // Full or blocked storage must never stop the UI.
  }
}

export function removeKey(key: StorageKey): void {
  try {
    storage()?.removeItem(key);
  } catch {
    // As for writes.
  }
}

/** The parsed JSON value, or undefined when absent, unreadable or not JSON. */
export function readJson(key: StorageKey): unknown {
  const text = readText(key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

/** Stores the value as JSON; values JSON cannot express (cycles, BigInt) are not stored. */
export function writeJson(key: StorageKey, value: unknown): void {
  let text: string | undefined;
  try {
    text = JSON.stringify(value);
  } catch {
    return;
  }
  if (typeof text === 'string') writeText(key, text);
}

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}
