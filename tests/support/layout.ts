// What a finger would find wrong on a screen: a control cut off by its box or the window, or
// another element lying over its middle.
import type { Page } from 'playwright-core';

/** One line per control that is clipped or covered; empty when the screen is sound. */
export function layoutFaults(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const CONTROLS = 'button, a[href], input, [role=button], [role=slider], [role=switch], [role=radio], [role=textbox], [role=status]';
    const name = (el: Element) =>
      `${el.tagName.toLowerCase()} "${(el.getAttribute('aria-label') ?? el.textContent ?? '').trim().slice(0, 40)}"`;
    const faults: string[] = [];
    const view = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
    // Under a modal dialog only the dialog (and the keyboard over it) can be touched.
    const modals = Array.from(document.querySelectorAll('[aria-modal="true"]'));
    const top = modals.at(-1);
    const reachable = (el: Element) => !top || top.contains(el) || el.closest('[aria-label="On-screen keyboard"]') !== null;
    // Floating notes that let touches through still hide what lies under them.
    const floating = Array.from(document.querySelectorAll('[role=status]')).filter(
      (el) => reachable(el) && (getComputedStyle(el).position === 'fixed' || getComputedStyle(el.parentElement ?? el).position === 'fixed'),
    );
    const keyboard = document.querySelector('[aria-label="On-screen keyboard"]');
    for (const el of Array.from(document.querySelectorAll(CONTROLS))) {
      if (el.closest('[hidden], [aria-hidden="true"], [inert]') || !reachable(el)) continue;
      const style = getComputedStyle(el);
      if (style.visibility !== 'visible' || Number(style.opacity) === 0) continue;
      const r = el.getBoundingClientRect();
      if (r.width < 1 || r.height < 1) continue;
      // What of the control can be seen: scrolling boxes may hide part of it by design,
      // boxes that do not scroll must hold all of it.
      let seen = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      let fault: string | null = null;
      for (let a = el.parentElement; a && a !== document.documentElement && !fault; a = a.parentElement) {
        const s = getComputedStyle(a);
        // The screen's own regions (panel, top bar, player bar) hold their controls whole.
        if (a.matches('aside, header, footer') && s.overflowX === 'visible' && s.overflowY === 'visible') {
          const b = a.getBoundingClientRect();
          if (seen.left < b.left - 1 || seen.right > b.right + 1 || seen.top < b.top - 1 || seen.bottom > b.bottom + 1) {
            fault = `outside its region ${name(a)}`;
          }
        }
        if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
        const b = a.getBoundingClientRect();
        const scrollsX = /auto|scroll/.test(s.overflowX) && a.scrollWidth > a.clientWidth + 1;
        const scrollsY = /auto|scroll/.test(s.overflowY) && a.scrollHeight > a.clientHeight + 1;
        const clipsX = s.overflowX !== 'visible';
        const clipsY = s.overflowY !== 'visible';
        if (clipsX && !scrollsX && (seen.left < b.left - 1 || seen.right > b.right + 1)) fault = `cut off across by ${name(a)} (${a.className})`;
        if (clipsY && !scrollsY && (seen.top < b.top - 1 || seen.bottom > b.bottom + 1)) fault = `cut off down by ${name(a)} (${a.className})`;
        seen = {
          left: Math.max(seen.left, b.left),
          top: Math.max(seen.top, b.top),
          right: Math.min(seen.right, b.right),
          bottom: Math.min(seen.bottom, b.bottom),
        };
      }
      if (fault) {
        faults.push(`${name(el)} is ${fault}`);
        continue;
      }
      if (seen.right - seen.left < 1 || seen.bottom - seen.top < 1) continue; // scrolled away
      if (seen.left < view.left - 1 || seen.right > view.right + 1 || seen.top < view.top - 1 || seen.bottom > view.bottom + 1) {
        faults.push(`${name(el)} runs off the screen`);
        continue;
      }
      // A note that lets touches through is checked as a floating note below, not by touch;
      // what the on-screen keyboard covers was covered by asking for it.
      const hit = style.pointerEvents === 'none' ? null : document.elementFromPoint((seen.left + seen.right) / 2, (seen.top + seen.bottom) / 2);
      if (hit && hit !== el && !el.contains(hit) && !hit.contains(el) && !hit.closest('[aria-label="On-screen keyboard"]')) {
        faults.push(`${name(el)} is covered by ${name(hit)}`);
      }
      for (const note of floating) {
        // The keyboard lies over every note.
        if (keyboard?.contains(el)) break;
        if (note === el || note.contains(el) || el.contains(note)) continue;
        const f = note.getBoundingClientRect();
        if (f.width < 1 || f.height < 1) continue;
        if (f.left < seen.right - 1 && f.right > seen.left + 1 && f.top < seen.bottom - 1 && f.bottom > seen.top + 1) {
          faults.push(`${name(el)} lies under ${name(note)}`);
        }
      }
    }
    return faults;
  });
}
