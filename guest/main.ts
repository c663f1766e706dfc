import './guest.css';
import { setToken } from './api';
import { byId } from './dom';
import { bindControls } from './controls';
import { createRadioSheet } from './radio';
import { bindSearch } from './search';
import { startPolling } from './state';
import { renderAll, renderProgress } from './views';

// The queue server writes the page token here on every load; guest actions send it back
// as X-VX-Token.
const TOKEN = '__VX_TOKEN__';

// Without a declared icon browsers ask for /favicon.ico, which the queue server does not
// serve. (Declared from here because the page's markup carries no <link> elements.)
const icon = document.createElement('link');
icon.rel = 'icon';
icon.href = '/logo.png';
document.head.append(icon);

// A real token is hex, so a leading "__" means the placeholder was never filled: the page
// was opened without the queue server in front of it.
if (TOKEN.startsWith('__')) {
  byId('vx-now-title').textContent = 'Open this page from the jukebox’s QR code.';
} else {
  setToken(TOKEN);
  const radio = createRadioSheet();
  bindControls();
  bindSearch();
  startPolling({
    all: () => {
      renderAll();
      radio.render();
    },
    progress: renderProgress,
  });
}
