// The kiosk UI signed in, in its own browser context, as most screen suites start.
import jsQR from 'jsqr';
import type { Browser, BrowserContext, Locator, Page } from 'playwright-core';
import { expect } from 'vitest';
import type { RunningHost } from './host';

export type KioskOptions = {
  source: 'local' | 'navidrome' | 'both';
  folder?: string;
  /** The fake music server, for "navidrome" and "both"; signed in with any password. */
  serverUrl?: string;
  /** vx:debug.idleMs: the screensaver's idle time. */
  idleMs?: number;
  /** Installs a fake clock at this time before the page loads. */
  clockAt?: number;
  hasTouch?: boolean;
  /** Keeps the element the player plays in `window.__media` (the player's is not in the document). */
  watchMedia?: boolean;
  /** Waits until the local library's scan has ended. */
  scanned?: boolean;
};

export async function openKiosk(browser: Browser, host: RunningHost, o: KioskOptions): Promise<{ context: BrowserContext; page: Page }> {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, hasTouch: o.hasTouch ?? false });
  const page = await context.newPage();
  if (o.clockAt !== undefined) await page.clock.install({ time: o.clockAt });
  if (o.watchMedia) {
    await page.addInitScript(() => {
      const play = HTMLMediaElement.prototype.play;
      HTMLMediaElement.prototype.play = function (this: HTMLMediaElement) {
        (window as unknown as { __media: HTMLMediaElement }).__media = this;
        return play.call(this);
      };
    });
  }
  await page.goto(`${host.origin}/`);
  await page.evaluate((opts) => {
    localStorage.setItem('vx:warmup.art.dismissed', '1');
    localStorage.setItem('vx:local', JSON.stringify({ source: opts.source, path: opts.folder ?? '' }));
    if (opts.serverUrl) localStorage.setItem('vx2.server.config', JSON.stringify({ url: opts.serverUrl, username: 'dj' }));
    if (opts.idleMs) localStorage.setItem('vx:debug.idleMs', String(opts.idleMs));
  }, o);
  await page.reload();
  if (o.source !== 'local') {
    await page.getByRole('textbox', { name: 'Password', exact: true }).click();
    await page.keyboard.type('secret');
  }
  // Each sign-in rescans the folder, and the top bar can show before the scan is asked for:
  // "scanned" waits for this sign-in's own scan, not the end of an earlier one.
  const scanAsked = o.scanned
    ? page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/scan', { timeout: 30_000 })
    : null;
  await page.getByRole('button', { name: 'Start Listening' }).click();
  await page.getByRole('navigation', { name: 'Library' }).waitFor({ timeout: 30_000 });
  if (o.scanned) {
    await scanAsked;
    const local = /local library server on (http:\/\/127\.0\.0\.1:\d+)/.exec(host.stderr())![1];
    await expect.poll(async () => (await (await fetch(`${local}/library`)).json()).scanning, { timeout: 20_000 }).toBe(false);
  }
  return { context, page };
}

/** The title of each row of the kiosk's queue panel, in order. */
export const queueTitles = (page: Page) =>
  page.getByRole('complementary', { name: 'Queue' }).locator('li > button > span:first-of-type > span:first-child').allTextContents();

/**
 * Opens the Phone Queue dialog and reads what it offers phones: the first phone address with
 * the address its QR code reads back as, or null on a machine with no address for phones
 * (checked against the dialog's text for that case). Leaves the dialog open.
 */
export async function readPhoneQueueDialog(page: Page, open: (button: Locator) => Promise<void>): Promise<{ shown: string; decoded: string } | null> {
  await open(page.getByRole('complementary', { name: 'Queue' }).getByRole('button', { name: 'Phone Queue' }));
  const dialog = page.getByRole('dialog', { name: 'Phone Queue' });
  await dialog.waitFor();
  const urls = await page.evaluate(() => (window as unknown as { __VX_QUEUE_INFO__?: { urls?: string[] } }).__VX_QUEUE_INFO__?.urls ?? []);
  if (urls.length === 0) {
    await dialog.getByText(/This browser preview doesn't host the guest server/).waitFor();
    return null;
  }
  const qr = dialog.getByRole('img', { name: /QR code/ });
  await qr.waitFor();
  const pixels = await qr.evaluate((c) => {
    const canvas = c as HTMLCanvasElement;
    const d = canvas.getContext('2d')!.getImageData(0, 0, canvas.width, canvas.height);
    return { data: [...d.data], width: d.width, height: d.height };
  });
  const decoded = jsQR(Uint8ClampedArray.from(pixels.data), pixels.width, pixels.height)?.data ?? '';
  await dialog.getByText(urls[0], { exact: true }).waitFor();
  return { shown: urls[0], decoded };
}

/**
 * Notes, as it happens, whether `text` is ever on the page from now on: a screen that comes
 * and goes faster than a test looks (a small folder's first scan) still counts.
 */
export async function watchForText(page: Page, text: string): Promise<() => Promise<boolean>> {
  await page.evaluate((t) => {
    const w = window as unknown as { __sawText: Record<string, boolean> };
    w.__sawText = { ...w.__sawText, [t]: false };
    const look = () => {
      if (document.body.textContent?.includes(t)) w.__sawText[t] = true;
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
    look();
  }, text);
  return () => page.evaluate((t) => (window as unknown as { __sawText: Record<string, boolean> }).__sawText[t], text);
}
