import { useEffect, useRef, useState } from 'react';
import { Icon } from '../components/Icon';
import { useFeatures } from '../foundation/settings/useFeatures';
import { saveProblemText } from './credit_rules';
import { useCredits } from './CreditsProvider';
import styles from './CreditBadge.module.css';

export function badgeText(freePlay: boolean, bank: number): string {
  if (freePlay) return 'Free Play';
  if (bank === 1) return '1 credit';
  if (bank > 1) return `${bank} credits`;
  return 'Insert coin';
}

/** What a guest sees of the coin slot: Free Play, the credits left, or a call for a coin. */
export function CreditBadge() {
  const { creditSystem } = useFeatures();
  const { credits, freePlay, unsaved } = useCredits();
  // Each new coin restarts the pop; so does the badge appearing with coins already in.
  const [pops, setPops] = useState(0);
  const seenCoins = useRef<number | null>(null);
  useEffect(() => {
    if (!creditSystem) {
      seenCoins.current = null;
      return;
    }
    if (seenCoins.current !== credits.coins && credits.coins > 0) setPops((n) => n + 1);
    seenCoins.current = credits.coins;
  }, [creditSystem, credits.coins]);

  if (!creditSystem) return null;
  const empty = !freePlay && credits.bank <= 0;
  return (
    <div className={styles.badge} role="status" aria-label="Credits">
      <div key={pops} className={[styles.pill, pops > 0 && styles.pop].filter(Boolean).join(' ')}>
        <span className={[styles.label, empty && styles.empty].filter(Boolean).join(' ')}>
          <Icon name="coin" size={22} />
          {badgeText(freePlay, credits.bank)}
        </span>
      </div>
      {unsaved !== null && <p className={styles.problem}>{saveProblemText(unsaved)}</p>}
    </div>
  );
}

/** The short message over everything ("Insert coin to play"); it takes no touches. */
export function CreditNotice() {
  const { notice } = useCredits();
  if (notice === null) return null;
  return (
    <div className={styles.notice} role="alert">
      <div key={notice} className={styles.card}>
        <Icon name="coin" size={44} />
        {notice}
      </div>
    </div>
  );
}
