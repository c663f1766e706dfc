import { useState } from 'react';
import { VISUALIZER_STYLES, type Features } from '../foundation/settings';
import { Choices, Note, Row, setFeature, Stepper, SwitchRow } from './controls';
import { crossfadeStep, IDLE_UNITS, idleShown, idleStep, idleUnitFor, type IdleUnit } from './option_rules';

const STYLE_LABELS: Record<Features['visualizerStyle'], string> = { bars: 'Bars', aurora: 'Aurora', rings: 'Rings', wave: 'Wave' };

export function VisualizerGroup({ features }: { features: Features }) {
  // The unit only changes what is shown; it starts from the stored value each time.
  const [unit, setUnit] = useState<IdleUnit>(() => idleUnitFor(features.visualizerIdleSec));
  return (
    <>
      <SwitchRow label="Visualizer screensaver" hint="Ambient animated visualizer when the kiosk sits idle" setting="visualizer" features={features} />
      <Row label="Idle timer" hint="How long before the screensaver appears" stacked>
        <Stepper
          label="Idle timer"
          value={idleShown(features.visualizerIdleSec, unit)}
          onStep={(step) => setFeature('visualizerIdleSec', idleStep(features.visualizerIdleSec, unit, step))}
        />
        <Choices
          label="Idle timer unit"
          options={IDLE_UNITS.map((u) => ({ value: u.seconds, label: u.label }))}
          value={unit}
          onChange={(u) => setUnit(u as IdleUnit)}
        />
      </Row>
      <Row label="Style" hint="Visualizer look when the kiosk sits idle" stacked>
        <Choices
          label="Style"
          options={VISUALIZER_STYLES.map((s) => ({ value: s, label: STYLE_LABELS[s] }))}
          value={features.visualizerStyle}
          onChange={(s) => setFeature('visualizerStyle', s)}
        />
      </Row>
      <SwitchRow
        label="Music-reactive (FFT)"
        hint="Visuals follow the real audio where supported; off = gentle position-based motion"
        setting="visualizerFFT"
        features={features}
      />
      <SwitchRow label="Show lyrics" hint="Song lyrics beside the album art on the screensaver" setting="visualizerLyrics" features={features} />
      <SwitchRow
        label="Clear space behind lyrics"
        hint="Keep the animation out from under the words; off = lyrics right on the visuals"
        setting="visualizerLyricsScrim"
        features={features}
      />
    </>
  );
}

export function PlaybackGroup({ features }: { features: Features }) {
  const shown = features.crossfadeSec ? Math.min(10, Math.max(1, features.crossfadeSec)) : 3;
  return (
    <>
      <SwitchRow
        label="Crossfade between songs"
        hint="Smoothly blend the end of a song into the next one (Auto DJ)"
        setting="crossfade"
        features={features}
      />
      <Row label="Crossfade time" hint="Fade length between songs">
        <Stepper
          label="Crossfade time"
          value={`${shown}s`}
          disabled={!features.crossfade}
          onStep={(step) => setFeature('crossfadeSec', crossfadeStep(features.crossfadeSec, step))}
        />
      </Row>
      <Note>Crossfade applies to Auto DJ hand-offs. Turning it off keeps the hard cut between songs.</Note>
    </>
  );
}

const FEATURE_SWITCHES: readonly [keyof Features, string, string][] = [
  ['phoneQueue', 'Phone guest queue', 'Guests scan a QR code to add songs from their phone'],
  ['letterJump', 'Jump by letter', 'Letter rail + popup position on long lists (Albums, Artists…)'],
  ['sourceBadges', 'Local source badges', '"Local" pill on album covers + detail in mixed libraries'],
  ['artistBios', 'Artist biographies', 'Look up and show an artist bio on the artist page'],
  ['radio', 'Internet Radio tab', 'Curated live radio stations. Streams through the player, playlist stays parked'],
  ['creditSystem', 'Credit system (coin-op)', 'Insert-coin credits for paid song selection; Free Play option'],
  ['startFullscreen', 'Start in fullscreen', 'Kiosk mode. Opens the app full screen on launch'],
  ['touchKeyboard', 'On-screen touch keyboard', 'Tap keyboard for touchscreens. Turn off for mouse and keyboard setups'],
  [
    'optionsButton',
    'Options button inside the app',
    'Gear in the top bar so settings can be reached without signing out. Off keeps the kiosk on the music',
  ],
];

export function FeaturesGroup({ features }: { features: Features }) {
  return (
    <>
      {FEATURE_SWITCHES.map(([key, label, hint]) => (
        <SwitchRow key={key} label={label} hint={hint} setting={key} features={features} />
      ))}
    </>
  );
}
