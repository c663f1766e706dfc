// Runs UI modules in real chromium against the real host, for code the production bundle
// does not carry yet. An entry file is bundled with Vite into one classic script; a page
// opens the host's own document on the serve-mode origin (its content security policy and
// bootstrap scripts included, the UI app's scripts emptied), and the bundle is served from
// a same-origin path and added as a script tag, the only kind the policy runs.
//
//   const page = await openHarnessPage(browser, host.origin, await bundleEntry(entryFile));
//   await page.evaluate(() => window.someHook());   // whatever the entry put on window
import path from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { build, type Rolldown } from 'vite';
import { repoRoot } from './host';

/** The entry and everything it imports as one classic script; its exports end up on window.vxHarnessEntry. */
export async function bundleEntry(entry: string): Promise<string> {
  // Vite picks the JSX runtime from NODE_ENV, which vitest sets to "test", while the bundle
  // takes React's production build, whose development JSX runtime is empty.
  const nodeEnv = process.env.NODE_ENV;
  process.env.NODE_ENV = 'production';
  try {
    return await bundleProduction(entry);
  } finally {
    process.env.NODE_ENV = nodeEnv;
  }
}

async function bundleProduction(entry: string): Promise<string> {
  const result = await build({
    configFile: false,
    envDir: false,
    root: repoRoot,
    logLevel: 'warn',
    mode: 'production',
    define: { 'process.env.NODE_ENV': JSON.stringify('production') },
    build: {
      write: false,
      copyPublicDir: false,
      emptyOutDir: false,
      minify: false,
      reportCompressedSize: false,
      target: 'es2022',
      lib: { entry: path.resolve(repoRoot, entry), formats: ['iife'], name: 'vxHarnessEntry' },
    },
  });
  const outputs = (Array.isArray(result) ? result : [result]) as Rolldown.RolldownOutput[];
  const chunk = outputs.flatMap((o) => o.output).find((o): o is Rolldown.OutputChunk => o.type === 'chunk' && o.isEntry);
  if (!chunk) throw new Error(`bundling ${entry} produced no script`);
  return chunk.code;
}

export type HarnessPage = Page & {
  /** Uncaught errors and console errors of the page so far. */
  problems: () => string[];
};

let served = 0;

/** A fresh page on the host's origin that has run the script once. */
export async function openHarnessPage(browser: Browser, origin: string, script: string): Promise<HarnessPage> {
  const page = await browser.newPage();
  const problems: string[] = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));

  // The document itself must come from the host: a document fulfilled here would not
  // count as loopback, and chromium would then refuse its requests to the local servers.
  // Only the UI app's scripts are swapped for empty ones.
  await page.route(
    (url) => url.origin === origin && url.pathname.startsWith('/assets/') && url.pathname.endsWith('.js'),
    (route) => route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body: '' }),
  );
  const scriptUrl = `${origin}/__harness/entry-${++served}.js`;
  await page.route(scriptUrl, (route) =>
    route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body: script }),
  );

  const response = await page.goto(`${origin}/`);
  if (!response?.ok()) throw new Error(`harness page answered ${response?.status()}`);
  await page.addScriptTag({ url: scriptUrl });
  return Object.assign(page, { problems: () => [...problems] });
}
