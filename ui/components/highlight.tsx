import type { ReactNode } from 'react';

/** The text with the first case-insensitive occurrence of `term` marked. */
export function highlight(text: string, term?: string): ReactNode {
  const t = term?.trim();
  if (!t) return text;
  const at = text.toLowerCase().indexOf(t.toLowerCase());
  if (at < 0) return text;
  return (
    <>
      {text.slice(0, at)}
      <mark>{text.slice(at, at + t.length)}</mark>
      {text.slice(at + t.length)}
    </>
  );
}
