// Applies the colour theme to the document and tells the host, so phones restyle too;
// cycles the accent in rainbow mode.
import { useEffect, useLayoutEffect } from 'react';
import { invokeOr } from '../foundation/bridge';
import { readFeatures, type Features } from '../foundation/settings';
import {
  accentVariables,
  autoDjColourInUse,
  autoDjVariables,
  hostThemeText,
  rainbowColour,
  type ThemeTriple,
} from './theme';

const RAINBOW_PAINT_MS = 80;
const RAINBOW_HOST_MS = 1000;

function setVariables(vars: Record<string, string>, root: HTMLElement = document.documentElement): void {
  for (const [name, value] of Object.entries(vars)) root.style.setProperty(name, value);
}

let lastSent: string | null = null;
let sending = false;
let waiting: string | null = null;

/**
 * The host keeps the text until told otherwise, so the same text is sent once. One send at
 * a time, the newest text after it: sends in flight together can arrive out of order and
 * leave the phones with an older colour.
 */
function sendTheme(vars: string): void {
  if (sending) {
    waiting = vars;
    return;
  }
  if (vars === lastSent) return;
  lastSent = vars;
  sending = true;
  void invokeOr('set_theme', { vars }, () => null).finally(() => {
    sending = false;
    const next = waiting;
    waiting = null;
    if (next !== null) sendTheme(next);
  });
}

/** Sets the theme's variables and sends the host its text. */
export function applyTheme(t: ThemeTriple): void {
  const autoDj = autoDjColourInUse(t);
  setVariables({ ...accentVariables(t.accentColor), ...autoDjVariables(autoDj) });
  sendTheme(hostThemeText(t.accentColor, autoDj));
}

/** For main.tsx: the stored theme before React paints anything. */
export function applyStoredTheme(): void {
  applyTheme(readFeatures());
}

export function useTheme(features: Features): void {
  const { accentColor, autoDjColor, djMatchesAccent, rainbowMode, rainbowSpeedSec } = features;

  useLayoutEffect(() => {
    applyTheme({ accentColor, autoDjColor, djMatchesAccent });
  }, [accentColor, autoDjColor, djMatchesAccent]);

  useEffect(() => {
    if (!rainbowMode) return;
    const period = Math.max(1, rainbowSpeedSec) * 1000;
    // The Auto DJ colour in use when the cycle started; it does not cycle with the accent.
    const autoDj = autoDjColourInUse(readFeatures());
    let hue = 0;
    let last = performance.now();
    let lastPaint = -Infinity;
    let lastSend = last;
    let frame = requestAnimationFrame(function step(now) {
      hue = (hue + ((now - last) / period) * 360) % 360;
      last = now;
      if (now - lastPaint >= RAINBOW_PAINT_MS) {
        lastPaint = now;
        setVariables(accentVariables(rainbowColour(hue)));
      }
      if (now - lastSend >= RAINBOW_HOST_MS) {
        lastSend = now;
        sendTheme(hostThemeText(rainbowColour(hue), autoDj));
      }
      frame = requestAnimationFrame(step);
    });
    return () => {
      cancelAnimationFrame(frame);
      // Back to the stored accent, on screen and on the phones.
      applyTheme(readFeatures());
    };
  }, [rainbowMode, rainbowSpeedSec]);
}
