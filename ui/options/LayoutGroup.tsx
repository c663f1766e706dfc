import { Button } from '../components/Button';
import { COVER_SIZES, NAV_TAB_STYLES, type Features, type TabId } from '../foundation/settings';
import { Choices, Row, setFeature, Switch } from './controls';
import { homeSwitchLocked, moveTab, tabRows } from './option_rules';
import styles from './OptionsDialog.module.css';

const TABS: Record<TabId, { label: string; hint: string; key: keyof Features }> = {
  home: { label: 'Home', hint: 'Landing screen with the featured album', key: 'tabHome' },
  newest: { label: 'Newest', hint: 'Recently added albums', key: 'tabNewest' },
  albums: { label: 'Albums', hint: 'Browse the full album list', key: 'tabAlbums' },
  artists: { label: 'Artists', hint: 'Browse by artist', key: 'tabArtists' },
  genres: { label: 'Genres', hint: 'Browse by genre', key: 'tabGenres' },
  years: { label: 'Years', hint: 'Browse albums by release year', key: 'tabYears' },
  shuffle: { label: 'Random', hint: 'Shuffle through everything', key: 'tabRandom' },
  favorites: { label: 'Auto DJ', hint: 'Tag songs. The kiosk keeps playing your picks', key: 'autoDj' },
  playlists: { label: 'Playlists', hint: 'Save and reload playlists from the playlist panel', key: 'savedPlaylists' },
};

const COVER_LABELS: Record<Features['coverSize'], string> = { sm: 'Small', md: 'Medium', lg: 'Large' };
const TAB_STYLE_LABELS: Record<Features['navTabStyle'], string> = {
  track: 'Track',
  gradient: 'Gradient',
  soft: 'Soft tint',
  glass: 'Glass',
  outline: 'Outline',
  minimal: 'Minimal',
};

export function LayoutGroup({ features }: { features: Features }) {
  const order = tabRows(features);
  const homeLocked = homeSwitchLocked(features);
  return (
    <>
      <Row label="Tabs" hint="Turn a browse tab on or off, and set the order they appear in" />
      <ol className={styles.tabList}>
        {order.map((id, i) => {
          const tab = TABS[id];
          const locked = id === 'home' && homeLocked;
          return (
            <li key={`${id}-${i}`} className={styles.tabRow}>
              <Button round variant="ghost" aria-label={`Move ${tab.label} up`} disabled={i === 0} onClick={() => setFeature('tabOrder', moveTab(order, i, -1))}>
                ▲
              </Button>
              <Button
                round
                variant="ghost"
                aria-label={`Move ${tab.label} down`}
                disabled={i === order.length - 1}
                onClick={() => setFeature('tabOrder', moveTab(order, i, 1))}
              >
                ▼
              </Button>
              <div className={styles.tabText}>
                <p className={styles.tabLabel}>{tab.label}</p>
                <p className={styles.tabHint}>{locked ? 'Keep at least one tab. Turn another back on first' : tab.hint}</p>
              </div>
              <Switch label={tab.label} checked={features[tab.key] === true} disabled={locked} onChange={(on) => setFeature(tab.key, on as never)} />
            </li>
          );
        })}
      </ol>
      <Row label="Album cover size" hint="Small = more, smaller covers per row · Large = fewer, bigger tiles" stacked>
        <Choices
          label="Album cover size"
          options={COVER_SIZES.map((s) => ({ value: s, label: COVER_LABELS[s] }))}
          value={features.coverSize}
          onChange={(s) => setFeature('coverSize', s)}
        />
      </Row>
      <Row label="Nav tab style" hint="How the browse tabs in the top bar are styled" stacked>
        <Choices
          label="Nav tab style"
          options={NAV_TAB_STYLES.map((s) => ({ value: s, label: TAB_STYLE_LABELS[s] }))}
          value={features.navTabStyle}
          onChange={(s) => setFeature('navTabStyle', s)}
        />
      </Row>
    </>
  );
}
