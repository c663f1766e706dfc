import { defineConfig, type Plugin } from 'vite';
import { viteSingleFile } from 'vite-plugin-singlefile';
import { fileURLToPath } from 'node:url';

// The guest remote: one self-contained document (styles and the one script inline) that
// the host embeds next to public/logo.png. The queue server fills three placeholders per
// request: the page token, the script nonce and the kiosk's theme rule.

const NONCE = '__VX_CSP_NONCE__';
const TOKEN = '__VX_TOKEN__';
const THEME = '__VX_THEME__';

// The theme must come after the page's own styles to override them, and the server's CSP
// only runs a script carrying the nonce. Vite injects the bundle's tags at the end of
// <head>, so both are handled after that injection.
function pagePlaceholders(): Plugin {
  return {
    name: 'vx:guest-placeholders',
    enforce: 'post',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        // crossorigin is meaningless once the tags are inlined.
        const inlineReady = html.replace(/(<(?:script|link)\b[^>]*?)\s+crossorigin\b/g, '$1');
        return {
          html: inlineReady.replace(/<script\b/g, `<script nonce="${NONCE}"`),
          tags: [
            { tag: 'style', attrs: { id: 'vx-theme' }, children: THEME, injectTo: 'head' },
          ],
        };
      },
    },
    // Fail the build rather than embed a page the server cannot fill or the CSP would block.
    writeBundle(_options, bundle) {
      const page = bundle['index.html'];
      if (!page || page.type !== 'asset') throw new Error('guest page: index.html missing');
      const html = String(page.source);
      const scripts = html.match(/<script\b[^>]*>/g) ?? [];
      const problems: string[] = [];
      if (scripts.length !== 1) problems.push(`expected one script element, found ${scripts.length}`);
      else if (!scripts[0].includes(`nonce="${NONCE}"`) || /\bsrc=/.test(scripts[0])) {
        problems.push(`the script is not inline with the nonce placeholder: ${scripts[0]}`);
      }
      if (!new RegExp(`\\bTOKEN = "${TOKEN}"`).test(html)) problems.push('token placeholder lost');
      if (!html.includes(`<style id="vx-theme">${THEME}</style>`)) {
        problems.push('theme style element missing');
      } else if (html.lastIndexOf('<style') !== html.indexOf('<style id="vx-theme">')) {
        problems.push('theme style element is not after the page styles');
      }
      if (/<link\b/.test(html)) problems.push('external stylesheet or preload left in the page');
      const markup = html.replace(/<(script|style)\b[^>]*>[\s\S]*?<\/\1>/g, '');
      if (/<[^>]*\son[a-z]+\s*=/i.test(markup)) {
        problems.push('inline event handler attribute');
      }
      if (problems.length) throw new Error(`guest page: ${problems.join('; ')}`);
    },
  };
}

export default defineConfig({
  root: fileURLToPath(new URL('.', import.meta.url)),
  // "/logo.png" must stay a root URL: the page is always served at "/".
  base: '/',
  publicDir: 'public',
  plugins: [viteSingleFile({ overrideConfig: { base: '/' } }), pagePlaceholders()],
  build: {
    outDir: '../build/guest-dist',
    emptyOutDir: true,
    target: 'es2020',
    modulePreload: false,
    // The token must stay a variable assigned from the placeholder, but both tree-shaking
    // and Vite's dead-code pass (run even with minify off) fold a constant into its only
    // use. The page has no dependencies to shake, and unminified it stays readable in a
    // phone's inspector.
    minify: false,
    cssMinify: 'lightningcss',
    sourcemap: false,
    rolldownOptions: { treeshake: false, output: { minify: false } },
  },
});
