import './guest.css';

// The queue server writes the page token here on every load; guest actions send it back
// as X-VX-Token.
const TOKEN = '__VX_TOKEN__';

// A real token is hex, so a leading "__" means the placeholder was never filled: the page
// was opened without the queue server in front of it.
if (TOKEN.startsWith('__')) {
  const text = document.getElementById('vx-connecting-text');
  if (text) text.textContent = 'Open this page from the jukebox’s QR code.';
}
