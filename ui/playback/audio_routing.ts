// Elements whose sound goes through a Web Audio source for the rest of their life (the
// screensaver's spectrum on engines that cannot capture an element as a stream). What such
// an element plays must be readable by the page, or the source gives silence at the
// speakers as well.
const routed = new WeakSet<object>();

export function markRouted(element: object): void {
  routed.add(element);
}

export function isRouted(element: object): boolean {
  return routed.has(element);
}
