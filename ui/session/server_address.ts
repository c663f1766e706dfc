/**
 * What an operator types as a server address, made usable: "http://" when no scheme is
 * given, and no trailing "/" or "/rest" (the client adds its own).
 */
export function normaliseServerAddress(typed: string): string {
  let url = typed.trim();
  if (!/^https?:\/\//i.test(url)) url = `http://${url}`;
  url = url.replace(/\/+$/, '');
  return url.replace(/\/rest$/i, '');
}
