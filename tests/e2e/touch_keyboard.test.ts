// The kiosk's own text fields and on-screen keyboard in real chromium on the serve-mode
// origin: typing by touch and by a physical keyboard, a dialog's field keeping the keys
// from the page's, Backspace repeating while held, and the setting that turns the
// on-screen keyboard off.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Locator, Page } from 'playwright-core';
import { launchBrowser } from '../support/browser';
import { bundleEntry, openHarnessPage, type HarnessPage } from '../support/harness';
import { startServeMode, type RunningHost } from '../support/host';
import type { KeyboardProbe, ProbeOptions } from './fixtures/keyboard_probe';

const ENTRY = 'tests/e2e/fixtures/keyboard_probe.tsx';
const SCREEN = { width: 1280, height: 800 };

type Win = Window & { keyboardProbe: KeyboardProbe };

let host: RunningHost;
let browser: Browser;
let probeScript: string;

beforeAll(async () => {
  probeScript = await bundleEntry(ENTRY);
  [host, browser] = await Promise.all([startServeMode(), launchBrowser()]);
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await host?.stop();
});

async function openProbe(options: ProbeOptions = {}): Promise<HarnessPage> {
  const page = await openHarnessPage(browser, host.origin, probeScript);
  await page.setViewportSize(SCREEN);
  await page.evaluate((o) => (window as unknown as Win).keyboardProbe.mount(o), options);
  await page.getByRole('textbox', { name: 'Search' }).waitFor();
  return page;
}

const state = (page: Page) => page.evaluate(() => (window as unknown as Win).keyboardProbe.state());
const keyboard = (page: Page) => page.getByRole('group', { name: 'On-screen keyboard' });
const key = (page: Page, name: string) => keyboard(page).getByRole('button', { name, exact: true });
const press = async (page: Page, ...names: string[]) => {
  for (const name of names) await key(page, name).click();
};
const control = (page: Page, name: string) => page.locator('main').getByRole('button', { name, exact: true });
const shown = (field: Locator) => field.evaluate((el) => (el as HTMLElement).innerText);
/** The focused element's accessible name, near enough: its label, else its text. */
const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el?.getAttribute('aria-label') ?? el?.textContent ?? null;
  });

describe('touch text fields and the on-screen keyboard', () => {
  it('types with the on-screen keyboard: one-shot Shift, both symbol pages, space, the action key', async () => {
    const page = await openProbe();
    const search = page.getByRole('textbox', { name: 'Search' });
    await search.click();
    await keyboard(page).waitFor();
    expect(await keyboard(page).getByText('Hold Backspace to delete repeatedly. Shift affects the next letter. No autocorrect.').isVisible()).toBe(true);

    await press(page, 'Shift');
    expect(await key(page, 'Shift').getAttribute('aria-pressed')).toBe('true');
    expect(await key(page, 'Q').isVisible()).toBe(true);
    await page.screenshot({ path: '/tmp/kbd-shift.png' });
    await press(page, 'A', 'b');
    expect((await state(page)).search.value).toBe('Ab');
    expect(await key(page, 'Shift').getAttribute('aria-pressed')).toBe('false');
    expect(await key(page, 'q').isVisible()).toBe(true);
    await page.screenshot({ path: '/tmp/kbd-letters.png' });

    await press(page, '?123');
    await page.screenshot({ path: '/tmp/kbd-symbols-1.png' });
    await press(page, '#', 'space', 'More symbols, page 2 of 2');
    await page.screenshot({ path: '/tmp/kbd-symbols-2.png' });
    await press(page, '<', 'ABC', 'c');
    // Back to symbols: the first page again, whichever was open last.
    await press(page, '?123');
    expect(await key(page, '#').isVisible()).toBe(true);
    expect(await key(page, 'Symbols page 1 of 2').count()).toBe(0);
    await press(page, '1', '%', 'ABC');

    expect((await state(page)).search.value).toBe('Ab# <c1%');
    expect(await shown(search)).toBe('Ab# <c1%');
    // The keys never took the focus, so the field kept it throughout.
    expect(await focused(page)).toBe('Search');

    await press(page, 'Done');
    expect((await state(page)).actions).toEqual(['search:Ab# <c1%']);

    // Touch-sized keys, all of it within about 40% of the screen, docked at the bottom.
    const box = (await keyboard(page).boundingBox())!;
    expect(box.height).toBeLessThanOrEqual(SCREEN.height * 0.4);
    expect(box.y + box.height).toBe(SCREEN.height);
    const heights = await keyboard(page).getByRole('button').evaluateAll((keys) => keys.map((k) => k.getBoundingClientRect().height));
    expect(heights.length).toBe(10 + 10 + 9 + 9 + 6);
    expect(Math.min(...heights)).toBeGreaterThanOrEqual(48);

    // A password field: its own extra keys and action, and the text shown as dots.
    const password = page.getByRole('textbox', { name: 'Password' });
    await password.click();
    expect(await key(page, 'Connect').isVisible()).toBe(true);
    await press(page, 'p', 'w', '!');
    await page.screenshot({ path: '/tmp/kbd-password.png' });
    expect((await state(page)).password).toBe('pw!');
    expect(await shown(password)).toBe('•••');
    await press(page, 'Connect');
    expect((await state(page)).actions).toEqual(['search:Ab# <c1%', 'connect']);
    expect(page.problems()).toEqual([]);
    await page.close();
  });

  it('puts the caret where the text is touched, and the controls under the field move, clear and hide', async () => {
    const page = await openProbe();
    const search = page.getByRole('textbox', { name: 'Search' });
    await page.keyboard.type('hello world');

    // Where the boundary after "hello" is drawn, measured independently of the field.
    const at = await search.evaluate((el) => {
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      const text = walker.nextNode() as Text;
      const range = document.createRange();
      range.setStart(text, 4);
      range.setEnd(text, 5);
      const r = range.getBoundingClientRect();
      const box = el.getBoundingClientRect();
      return { x: r.right, y: r.top + r.height / 2, left: box.left + 2, right: box.right - 4 };
    });
    for (const [x, caret] of [
      [at.x + 1, 5],
      [at.x - 2, 5],
      [at.left, 0],
      [at.right, 11],
    ] as const) {
      await page.mouse.click(x, at.y);
      expect((await state(page)).search.caret, `touched at x=${x}`).toBe(caret);
    }

    await page.mouse.click(at.x + 1, at.y);
    await control(page, 'Move cursor left').click();
    await control(page, 'Move cursor left').click();
    await control(page, 'Move cursor right').click();
    await press(page, 'x');
    expect((await state(page)).search).toEqual({ value: 'hellxo world', caret: 5 });
    expect(await focused(page)).toBe('Search');

    await control(page, 'Clear').click();
    expect((await state(page)).search.value).toBe('');
    expect((await state(page)).actions).toEqual(['cleared']);
    expect(await control(page, 'Clear').count()).toBe(0);

    await control(page, 'Hide keyboard').click();
    expect(await keyboard(page).count()).toBe(0);
    await control(page, 'Show keyboard').click();
    await keyboard(page).waitFor();
    // Hidden, then given up and taken again: the keyboard is back.
    await control(page, 'Hide keyboard').click();
    await page.keyboard.press('Escape');
    expect(await control(page, 'Show keyboard').count()).toBe(0);
    await search.click();
    await keyboard(page).waitFor();
    expect(await control(page, 'Hide keyboard').isVisible()).toBe(true);
    expect(page.problems()).toEqual([]);
    await page.close();
  });

  it('types with a physical keyboard: listen-anywhere, editing keys, paste, Enter, Escape, Tab to buttons', async () => {
    const page = await openProbe();
    const search = page.getByRole('textbox', { name: 'Search' });

    // Nothing is active and nothing focused: the listening field takes the first key.
    await page.keyboard.type('Helo');
    expect(await state(page)).toMatchObject({ search: { value: 'Helo', caret: 4 }, active: 'Search' });
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.type('l');
    await page.keyboard.press('Home');
    await page.keyboard.press('Delete');
    await page.keyboard.press('End');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('ArrowUp');
    expect((await state(page)).search).toEqual({ value: 'ell', caret: 3 });

    // Pasted lines join with single spaces.
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.setData('text/plain', ' one\r\n\r\ntwo\nthree');
      window.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data }));
    });
    expect((await state(page)).search.value).toBe('ell one two three');
    expect(await shown(search)).toBe('ell one two three');

    await page.keyboard.press('Enter');
    await page.keyboard.press('Escape');
    let s = await state(page);
    expect(s.actions).toEqual(['search:ell one two three']);
    expect(s.active).toBeNull();
    expect(await keyboard(page).count()).toBe(0);
    // Keys the field used never reached the page; the rest did, Escape marked as handled.
    expect(s.pageKeys).toEqual([
      { key: 'ArrowUp', handled: false },
      { key: 'Escape', handled: true },
    ]);

    // Reached with Tab, the field becomes active.
    await page.keyboard.press('Tab');
    expect((await state(page)).active).toBe('Search');

    // A button touched while typing does not take Enter or Space from the field...
    await control(page, 'Shuffle').click();
    await page.keyboard.press('Enter');
    await page.keyboard.press(' ');
    s = await state(page);
    expect(s.actions).toEqual(['search:ell one two three', 'shuffle', 'search:ell one two three']);
    expect(s.search.value).toBe('ell one two three ');

    // ...but one reached with Tab does.
    await page.keyboard.press('Shift+Tab');
    expect((await state(page)).active).toBe('Password');
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe('Shuffle');
    await page.keyboard.press('Enter');
    await page.keyboard.press(' ');
    s = await state(page);
    expect(s.actions.slice(3)).toEqual(['shuffle', 'shuffle']);
    expect(s.password).toBe('');
    expect(page.problems()).toEqual([]);
    await page.close();
  });

  it("keeps the keys with a dialog's field while the page's field waits, and gives them back when it closes", async () => {
    const page = await openProbe();
    await page.keyboard.type('rock');
    await control(page, 'Save playlist').click();
    const name = page.getByRole('textbox', { name: 'Playlist name' });
    await name.waitFor();

    // The dialog's scope is deepest now: the page's field is no longer active, nor listening.
    expect((await state(page)).active).toBeNull();
    expect(await keyboard(page).count()).toBe(0);
    await page.keyboard.type('x');
    expect((await state(page)).search.value).toBe('rock');

    await name.click();
    await page.keyboard.type('Late');
    await press(page, 'space', 'n', 'i', 'g', 'h', 't');
    await page.screenshot({ path: '/tmp/kbd-dialog.png' });
    let s = await state(page);
    expect(s).toMatchObject({ active: 'Playlist name', playlist: 'Late night', search: { value: 'rock' } });
    expect(await page.getByRole('textbox', { name: 'Search' }).getAttribute('data-active')).toBeNull();

    // The field's own action label on the action key; it saves and closes the dialog.
    await press(page, 'Save');
    await name.waitFor({ state: 'detached' });
    s = await state(page);
    expect(s.actions).toEqual(['save:Late night']);
    expect(s.active).toBeNull();

    await page.keyboard.type(' on');
    expect(await state(page)).toMatchObject({ active: 'Search', search: { value: 'rock on' } });
    expect(page.problems()).toEqual([]);
    await page.close();
  });

  it('repeats Backspace while held: once at 420 ms, then every 85 ms, nothing more on release', async () => {
    const page = await openProbe();
    await page.clock.install();
    // Time moves only when the test says so.
    await page.clock.pauseAt(Date.now() + 1000);
    await page.keyboard.type('abcdefghijklmnopqrst');
    const length = async () => (await state(page)).search.value.length;
    const backspace = (await key(page, 'Backspace').boundingBox())!;
    await page.mouse.move(backspace.x + backspace.width / 2, backspace.y + backspace.height / 2);

    await page.mouse.down();
    await page.clock.runFor(419);
    expect(await length()).toBe(20);
    await page.clock.runFor(1);
    expect(await length()).toBe(19);
    // By one second: six repeats after the first (505, 590, ..., 930 ms).
    await page.clock.runFor(580);
    expect(await length()).toBe(13);
    await page.mouse.up();
    await page.clock.runFor(1000);
    expect(await length()).toBe(13);

    // A short tap deletes once.
    await page.mouse.down();
    await page.clock.runFor(100);
    await page.mouse.up();
    expect(await length()).toBe(12);

    // The window losing focus ends a hold.
    await page.mouse.down();
    await page.clock.runFor(500);
    expect(await length()).toBe(11);
    await page.evaluate(() => window.dispatchEvent(new Event('blur')));
    await page.clock.runFor(1000);
    await page.mouse.up();
    expect(await length()).toBe(11);

    // Only the left button holds.
    await page.mouse.down({ button: 'right' });
    await page.clock.runFor(1000);
    await page.mouse.up({ button: 'right' });
    expect(await length()).toBe(11);
    expect(page.problems()).toEqual([]);
    await page.close();
  });

  it('with the on-screen keyboard turned off shows neither it nor the controls, and physical keys still type', async () => {
    const page = await openProbe({ touchKeyboard: false });
    const search = page.getByRole('textbox', { name: 'Search' });
    await search.click();
    await page.keyboard.type('abc');
    expect(await state(page)).toMatchObject({ active: 'Search', search: { value: 'abc' } });
    expect(await shown(search)).toBe('abc');
    expect(await keyboard(page).count()).toBe(0);
    for (const name of ['Move cursor left', 'Move cursor right', 'Clear', 'Hide keyboard', 'Show keyboard']) {
      expect(await page.getByRole('button', { name, exact: true }).count(), name).toBe(0);
    }
    expect(page.problems()).toEqual([]);
    await page.close();
  });
});
