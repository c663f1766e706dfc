import { Button } from '../components/Button';
import type { Features } from '../foundation/settings';
import { Row, setFeature, setFeatures, Switch } from './controls';
import styles from './OptionsDialog.module.css';

const SWATCHES = [
  ['Teal', '#2dd4bf'],
  ['Sky', '#38bdf8'],
  ['Blue', '#60a5fa'],
  ['Violet', '#a78bfa'],
  ['Magenta', '#e879f9'],
  ['Rose', '#fb7185'],
  ['Orange', '#fb923c'],
  ['Lime', '#a3e635'],
] as const;

type SwatchesProps = { label: string; customTitle: string; value: string; disabled: boolean; onPick: (colour: string) => void };

function Swatches({ label, customTitle, value, disabled, onPick }: SwatchesProps) {
  return (
    <div className={styles.swatches} role="radiogroup" aria-label={label}>
      {SWATCHES.map(([name, colour]) => (
        <button
          key={colour}
          type="button"
          role="radio"
          aria-checked={value.toLowerCase() === colour}
          aria-label={name}
          title={name}
          disabled={disabled}
          className={styles.swatch}
          style={{ background: colour }}
          onClick={() => onPick(colour)}
        />
      ))}
      <label className={`${styles.swatch} ${styles.custom}`} title={customTitle} aria-disabled={disabled}>
        +
        <input
          type="color"
          aria-label={customTitle}
          disabled={disabled}
          value={/^#[0-9a-f]{6}$/i.test(value) ? value.toLowerCase() : '#2dd4bf'}
          onChange={(e) => onPick(e.target.value)}
        />
      </label>
    </div>
  );
}

export function AppearanceGroup({ features }: { features: Features }) {
  return (
    <>
      <Row label="Accent colour" hint="Drives the whole jade ladder app-wide" stacked>
        <Swatches
          label="Accent colour"
          customTitle="Custom accent colour"
          value={features.accentColor}
          disabled={features.rainbowMode}
          onPick={(c) => setFeature('accentColor', c)}
        />
      </Row>
      <Row label="Rainbow mode" hint="The accent colour slowly cycles through the hue wheel" stacked>
        <Switch label="Rainbow mode" showState checked={features.rainbowMode} onChange={(on) => setFeature('rainbowMode', on)} />
        {features.rainbowMode && (
          <div className={styles.speed}>
            <label className={styles.speedLabel}>
              Cycle speed
              <span className={styles.speedEnds}>
                Fast
                <input
                  type="range"
                  min={5}
                  max={120}
                  step={1}
                  title="Seconds per full colour cycle"
                  aria-label="Cycle speed"
                  value={Math.min(120, Math.max(5, features.rainbowSpeedSec))}
                  onChange={(e) => setFeature('rainbowSpeedSec', Number(e.target.value))}
                />
                Slow
              </span>
            </label>
            <p className={styles.speedNote}>
              {features.rainbowSpeedSec}s per full cycle. Accent only, so the Auto DJ colour stays put.
            </p>
          </div>
        )}
      </Row>
      <Row label="Auto DJ colour" hint="The star and Auto DJ accents" stacked>
        <Swatches
          label="Auto DJ colour"
          customTitle="Custom Auto DJ colour"
          value={features.autoDjColor}
          disabled={features.djMatchesAccent}
          onPick={(c) => setFeature('autoDjColor', c)}
        />
        <span className={styles.inlineSwitch}>
          <Switch label="Use the same colour as accent" checked={features.djMatchesAccent} onChange={(on) => setFeature('djMatchesAccent', on)} />
          Use the same colour as accent
        </span>
      </Row>
      <Row label="Reset" hint="Back to the shipped scheme">
        <Button onClick={() => setFeatures({ accentColor: '#2dd4bf', autoDjColor: '#fbbf24', djMatchesAccent: false })}>
          Reset colours to the original scheme
        </Button>
      </Row>
    </>
  );
}
