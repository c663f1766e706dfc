/** A biography as plain text: HTML read as text (tags stripped when it cannot be parsed), spaces collapsed. */
export function bioText(html: unknown, max = Infinity): string {
  if (typeof html !== 'string' || html === '') return '';
  let text: string;
  try {
    text = new DOMParser().parseFromString(html, 'text/html').body.textContent ?? '';
  } catch {
    text = html.replace(/<[^>]*>/g, ' ').replace(/&nbsp;/g, ' ');
  }
  text = text.replace(/\s+/g, ' ').trim();
  return text.length > max ? text.slice(0, max) : text;
}
