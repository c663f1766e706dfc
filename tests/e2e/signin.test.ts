// The sign-in screen in chromium against the real host in serve mode, with a generated
// local library and a fake music server on loopback.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { createHash } from 'node:crypto';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { failed, startFakeSubsonic, type FakeSubsonic } from '../../ui/library/fake_subsonic';
import { launchBrowser } from '../support/browser';
import { repoRoot, startServeMode, tempDir, type RunningHost } from '../support/host';
import { watchForText } from '../support/kiosk';
import { writeToneAlbum } from '../support/media';

const PASSWORD = 'sesame';
let host: RunningHost;
let browser: Browser;
let fake: FakeSubsonic;
let folder: string;
let context: BrowserContext | undefined;
const shotsDir = process.env.VX_SCREENSHOTS;

beforeAll(async () => {
  folder = writeToneAlbum(tempDir('vx-signin-'), [['One', 440, 1], ['Two', 550, 1]]);
  fake = await startFakeSubsonic((method, q) => {
    // Token authentication as Subsonic servers check it: md5(password + salt).
    const token = createHash('md5').update(PASSWORD + (q.get('s') ?? '')).digest('hex');
    if (q.get('u') !== 'dj' || q.get('t') !== token) return failed(40, 'Wrong username or password');
    if (method === 'ping') return {};
    return undefined;
  });
  [host, browser] = await Promise.all([startServeMode(), launchBrowser()]);
});

afterAll(async () => {
  await context?.close();
  await browser?.close();
  await host?.stop();
  await fake?.close();
});

type Kiosk = { page: Page; commands: { cmd: string; args: Record<string, unknown> }[] };

async function openSignIn(storage: Record<string, unknown> = {}, opts: { touch?: boolean } = {}): Promise<Kiosk> {
  await context?.close();
  context = await browser.newContext({ viewport: { width: 1280, height: 800 }, hasTouch: opts.touch });
  const page = await context.newPage();
  const kiosk: Kiosk = { page, commands: [] };
  await page.goto(`${host.origin}/`);
  await page.evaluate((entries) => {
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, typeof v === 'string' ? v : JSON.stringify(v));
  }, { 'vx:warmup.art.dismissed': '1', ...storage });
  page.on('request', (r) => {
    const body = r.method() === 'POST' ? r.postData() : null;
    if (body?.startsWith('{"cmd"')) kiosk.commands.push(JSON.parse(body));
  });
  await page.reload();
  await page.getByRole('button', { name: 'Start Listening' }).waitFor();
  return kiosk;
}

const field = (page: Page, name: string) => page.getByRole('textbox', { name, exact: true });
async function type(page: Page, name: string, text: string) {
  await field(page, name).click();
  await page.keyboard.type(text);
}
const storage = (page: Page) => page.evaluate(() => ({ ...localStorage }) as Record<string, string>);
const mainLayout = (page: Page) => page.getByRole('navigation', { name: 'Library' }).waitFor({ timeout: 20_000 });
const shoot = async (page: Page, name: string) => {
  if (shotsDir) await page.screenshot({ path: path.join(repoRoot, shotsDir, `${name}.png`) });
};

describe('sign-in', () => {
  it('signs in with a folder typed on a physical keyboard, through the first scan to the main layout', async () => {
    const { page } = await openSignIn();
    await shoot(page, 'sign-in');
    const sawFirstScan = await watchForText(page, 'Scanning your library…');
    await page.getByRole('radio', { name: /^Local Library/ }).click();
    expect(JSON.parse((await storage(page))['vx:local'])).toEqual({ source: 'local' });
    await type(page, 'Music folder on this device', folder);
    await page.keyboard.press('Enter');
    await mainLayout(page);
    expect(await sawFirstScan()).toBe(true);
    expect(JSON.parse((await storage(page))['vx:local'])).toEqual({ source: 'local', path: folder });
  });

  it('signs in by touch with the on-screen keyboard alone', async () => {
    // A folder whose path the keyboard's letter, digit and "/" keys can type.
    const simple = path.join(tmpdir(), `vxtouch${process.pid}`, 'music');
    mkdirSync(path.dirname(simple), { recursive: true });
    writeToneAlbum(path.dirname(simple), [['One', 440, 1]]);
    const { page } = await openSignIn({}, { touch: true });
    await page.getByRole('radio', { name: /^Local Library/ }).tap();
    await field(page, 'Music folder on this device').tap();
    const keyboard = page.getByRole('group', { name: 'On-screen keyboard' });
    await keyboard.waitFor();
    await page.waitForTimeout(300); // the keyboard's entry motion
    await shoot(page, 'sign-in-keyboard');
    for (const ch of simple) await keyboard.getByRole('button', { name: ch, exact: true }).tap();
    await keyboard.getByRole('button', { name: 'Done', exact: true }).tap();
    await mainLayout(page);
    expect(JSON.parse((await storage(page))['vx:local']).path).toBe(simple);
  });

  it.each([
    ['Server', 'Enter the server address, username and password.'],
    ['Both', 'Enter the server address, username and password.'],
    ['Local Library', 'Enter your music folder path to use the Local Library.'],
  ])('asks for what is missing (%s)', async (source, message) => {
    const { page } = await openSignIn();
    await page.getByRole('radio', { name: new RegExp(`^${source}`) }).click();
    await page.getByRole('button', { name: 'Start Listening' }).click();
    await expect(page.getByRole('alert').textContent()).resolves.toBe(message);
    await expect(page.getByRole('button', { name: 'Start Listening' }).isEnabled()).resolves.toBe(true);
  });

  it('says when the password is wrong, then connects with a normalised address and remembers it without the password', async () => {
    const kiosk = await openSignIn();
    const { page } = kiosk;
    const port = new URL(fake.url).port;
    await type(page, 'Server address', `127.0.0.1:${port}/rest/`);
    await page.keyboard.press('Enter'); // "Next" moves to the user name
    await page.keyboard.type('dj');
    await page.keyboard.press('Enter');
    await page.keyboard.type('wrong');
    await page.keyboard.press('Enter');
    await expect.poll(() => page.getByRole('alert').textContent()).toBe('Wrong username or password');

    await field(page, 'Password').click();
    for (let i = 0; i < 5; i++) await page.keyboard.press('Backspace');
    await page.keyboard.type(PASSWORD);
    await page.getByRole('checkbox', { name: 'Remember this server on this device' }).click();
    await page.getByRole('button', { name: 'Start Listening' }).click();
    await mainLayout(page);

    const stored = await storage(page);
    expect(JSON.parse(stored['vx2.server.config'])).toEqual({ url: `http://127.0.0.1:${port}`, username: 'dj' });
    expect(Object.values(stored).some((v) => v.includes(PASSWORD))).toBe(false);
    await expect.poll(() => kiosk.commands.find((c) => c.cmd === 'queue_register_navidrome')?.args).toEqual({
      url: `http://127.0.0.1:${port}`,
      username: 'dj',
      password: PASSWORD,
    });
  });

  it('joins the server and the local library with "Both", and forgets the server when not told to remember it', async () => {
    const { page } = await openSignIn({
      'vx:local': { source: 'both', path: folder },
      'vx2.server.config': { url: fake.url, username: 'dj' },
    });
    await expect(field(page, 'Server address').innerText()).resolves.toContain(fake.url);
    const remember = page.getByRole('checkbox', { name: 'Remember this server on this device' });
    await expect(remember.getAttribute('aria-checked')).resolves.toBe('true');
    await remember.click();
    await type(page, 'Password', PASSWORD);
    await page.getByRole('button', { name: 'Start Listening' }).click();
    // With a server there is no first-scan screen; the local scan runs behind the main layout.
    await mainLayout(page);
    const stored = await storage(page);
    expect(stored['vx2.server.config']).toBeUndefined();
    expect(JSON.parse(stored['vx:local'])).toEqual({ source: 'both', path: folder });
  });
});
