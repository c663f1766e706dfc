/** `length` random base-36 characters; for ids and cache-busting, not for secrets. */
export function randomBase36(length: number): string {
  let out = '';
  for (let i = 0; i < length; i++) out += Math.floor(Math.random() * 36).toString(36);
  return out;
}
