// The building blocks of every options row: a labelled row, a switch, a − / + stepper and a
// set of choices. Each control is touch-sized and says its state to assistive technology.
import type { ReactNode } from 'react';
import { Button } from '../components/Button';
import { readFeatures, saveFeatures, type Features } from '../foundation/settings';
import styles from './controls.module.css';

/** Reads the whole record, changes one key and writes it back: the change is live at once. */
export function setFeature<K extends keyof Features>(key: K, value: Features[K]): void {
  saveFeatures({ ...readFeatures(), [key]: value });
}

export function setFeatures(patch: Partial<Features>): void {
  saveFeatures({ ...readFeatures(), ...patch });
}

type RowProps = { label: string; hint?: ReactNode; children?: ReactNode; stacked?: boolean; labelId?: string };

export function Row({ label, hint, children, stacked = false, labelId }: RowProps) {
  return (
    <div className={`${styles.row} ${stacked ? styles.stacked : ''}`}>
      <div className={styles.text}>
        <p className={styles.label} id={labelId}>
          {label}
        </p>
        {hint && <p className={styles.hint}>{hint}</p>}
      </div>
      {children && <div className={styles.control}>{children}</div>}
    </div>
  );
}

type SwitchProps = { label: string; checked: boolean; onChange: (on: boolean) => void; disabled?: boolean; showState?: boolean };

export function Switch({ label, checked, onChange, disabled = false, showState = false }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      className={styles.switch}
      onClick={() => onChange(!checked)}
    >
      <span className={styles.track} />
      {showState && <span className={styles.switchText}>{checked ? 'On' : 'Off'}</span>}
    </button>
  );
}

/** A row whose only control is a switch for one boolean of the features record. */
export function SwitchRow({ label, hint, setting, features, disabled }: { label: string; hint?: ReactNode; setting: keyof Features; features: Features; disabled?: boolean }) {
  return (
    <Row label={label} hint={hint}>
      <Switch label={label} checked={features[setting] === true} disabled={disabled} onChange={(on) => setFeature(setting, on as never)} />
    </Row>
  );
}

type StepperProps = { label: string; value: ReactNode; onStep: (step: 1 | -1) => void; disabled?: boolean };

export function Stepper({ label, value, onStep, disabled = false }: StepperProps) {
  return (
    <>
      <Button round aria-label={`Decrease ${label}`} disabled={disabled} onClick={() => onStep(-1)}>
        −
      </Button>
      <span className={styles.value} aria-live="polite" aria-label={label}>
        {value}
      </span>
      <Button round aria-label={`Increase ${label}`} disabled={disabled} onClick={() => onStep(1)}>
        +
      </Button>
    </>
  );
}

type ChoicesProps<T extends string | number> = {
  label: string;
  options: readonly { value: T; label: string }[];
  value: T;
  onChange: (value: T) => void;
};

export function Choices<T extends string | number>({ label, options, value, onChange }: ChoicesProps<T>) {
  return (
    <div className={styles.segments} role="radiogroup" aria-label={label}>
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          role="radio"
          aria-checked={o.value === value}
          className={styles.segment}
          onClick={() => onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function Note({ children }: { children: ReactNode }) {
  return <p className={styles.note}>{children}</p>;
}

export function Message({ children, warning = false }: { children: ReactNode; warning?: boolean }) {
  return (
    <p className={warning ? styles.warning : styles.message} role="status">
      {children}
    </p>
  );
}
