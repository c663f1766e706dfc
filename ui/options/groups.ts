// The option groups in display order, with their card texts and how many settings each holds.
import type { Features } from '../foundation/settings';

export type GroupId = 'visualizer' | 'layout' | 'playback' | 'features' | 'appearance' | 'credits' | 'system';

/** What decides the System group's rows. */
export type SystemRows = { artCache: boolean; updates: boolean; source: boolean };

export type Group = {
  id: GroupId;
  title: string;
  card: string;
  headline: string;
  count: (rows: SystemRows) => number;
};

export const GROUPS: readonly Group[] = [
  { id: 'visualizer', title: 'Visualizer', card: 'Screensaver, idle timer, style, lyrics', headline: 'What the kiosk shows when nobody touches it', count: () => 6 },
  { id: 'layout', title: 'Layout and tabs', card: 'Which tabs show, their order, cover size', headline: 'How the browse screens are arranged', count: () => 11 },
  { id: 'playback', title: 'Playback', card: 'Crossfade between songs and fade length', headline: 'How songs hand off to each other', count: () => 2 },
  { id: 'features', title: 'Features', card: 'Guest queue, radio, kiosk behaviour', headline: 'Turn whole features on and off', count: () => 9 },
  { id: 'appearance', title: 'Appearance', card: 'Accent colour, Rainbow mode, Auto DJ colour', headline: 'The colours the app runs in', count: () => 4 },
  { id: 'credits', title: 'Credits', card: 'Coin-op credits, Free Play, pulse key', headline: 'Coin and bill handling', count: () => 6 },
  {
    id: 'system',
    title: 'System',
    card: 'Album art cache, Home stats, updates',
    headline: 'Maintenance and this install',
    count: (rows) => 1 + (rows.artCache ? 1 : 0) + (rows.updates ? 1 : 0) + (rows.source ? 1 : 0),
  },
];

/** The groups the landing page lists: Credits only while the credit system is on. */
export function listedGroups(features: Features): Group[] {
  return GROUPS.filter((g) => g.id !== 'credits' || features.creditSystem);
}

export const settingsCount = (n: number) => `${n} ${n === 1 ? 'setting' : 'settings'}`;
