import { useEffect, useState } from 'react';
import { counted } from '../browse/counts';
import { Button } from '../components/Button';
import { useCredits } from '../credits/CreditsProvider';
import type { Features } from '../foundation/settings';
import { TouchTextField, useTextModel } from '../input';
import { Message, Note, Row, setFeature, Stepper, SwitchRow } from './controls';
import styles from './OptionsDialog.module.css';

const stepCount = (current: number, step: 1 | -1) => Math.max(1, (Number.isFinite(current) ? current : 1) + step);

/**
 * The coin key is matched exactly as the browser names it ("F12", "a"), so it is set by
 * pressing it: the row stores the name of the next key pressed, whatever its case.
 */
function PulseKey({ stored }: { stored: string }) {
  const [listening, setListening] = useState(false);
  const typed = useTextModel(stored);
  // A key set by pressing it shows up in the typed form too.
  useEffect(() => {
    if ((typed.read().value.trim() || 'F12') !== stored) typed.replace(stored);
  }, [stored, typed]);

  useEffect(() => {
    if (!listening) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.repeat || e.isComposing) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      setListening(false);
      if (e.key !== 'Escape') setFeature('creditPulseKey', e.key);
    };
    window.addEventListener('keydown', onKey, { capture: true });
    return () => window.removeEventListener('keydown', onKey, { capture: true });
  }, [listening]);

  return (
    <>
      <kbd className={styles.keycap} aria-label="Pulse key in use">
        {stored}
      </kbd>
      <Button variant={listening ? 'primary' : 'secondary'} onClick={() => setListening((v) => !v)}>
        {listening ? 'Press the coin key now…' : 'Set by pressing the key'}
      </Button>
      {/* Typed as the browser names the key: "F12", "a", "Enter". */}
      <TouchTextField
        model={typed}
        label="Pulse key name"
        maxLength={8}
        placeholder="F12"
        className={styles.keyField}
        onEdit={(value) => setFeature('creditPulseKey', value.trim() || 'F12')}
      />
    </>
  );
}

export function CreditsGroup({ features }: { features: Features }) {
  const { credits, resetBank } = useCredits();
  const pulseKey = features.creditPulseKey.trim() || 'F12';
  return (
    <>
      <Row label="Pulse key" hint="USB coin adapter key. Each press mints credits (e.g. F12)" stacked>
        <PulseKey stored={pulseKey} />
      </Row>
      <Row label="Credits per pulse" hint="A $1 bill pulse = 4 credits">
        <Stepper
          label="Credits per pulse"
          value={features.creditCreditsPerPulse}
          onStep={(step) => setFeature('creditCreditsPerPulse', stepCount(features.creditCreditsPerPulse, step))}
        />
      </Row>
      <Row label="Songs per credit" hint="1 = pay per song; 3 = 3 songs">
        <Stepper
          label="Songs per credit"
          value={features.creditSongsPerCredit}
          onStep={(step) => setFeature('creditSongsPerCredit', stepCount(features.creditSongsPerCredit, step))}
        />
      </Row>
      <Row
        label={`${counted(credits.coins, 'coin')} · ${counted(credits.songs, 'song')} played`}
        hint={
          credits.integrity ? undefined : (
            <Message warning>Credits could not be read or saved, so the amounts shown may be out of date</Message>
          )
        }
      >
        <Button onClick={() => resetBank()}>Reset bank</Button>
      </Row>
      <SwitchRow label="Free Play" hint={'Everything plays without coins (badge shows "Free Play")'} setting="creditFreePlay" features={features} />
      <Note>Radio streams are never credit-gated. Free Play keeps the coin hardware live but stops it charging songs.</Note>
    </>
  );
}
