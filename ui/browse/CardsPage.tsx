import type { Load } from '../screen/useLoad';
import { LoadError } from '../components/LoadError';
import styles from './browse.module.css';

export type Card = { key: string; title: string; line: string; onOpen: () => void };

type Props = {
  title: string;
  load: Load<unknown>;
  cards: readonly Card[];
  loadingText: string;
  emptyText: string;
  errorText: string;
};

/** A titled page of large tappable cards (genres, years), with its loading, empty and error states. */
export function CardsPage({ title, load, cards, loadingText, emptyText, errorText }: Props) {
  return (
    <div className={styles.page}>
      <header className={styles.header}>
        <h1 className={styles.title}>{title}</h1>
      </header>
      {load.status === 'error' && !load.data ? (
        <LoadError text={errorText} onRetry={load.reload} />
      ) : cards.length === 0 ? (
        <p className={styles.message}>{load.status === 'loading' ? loadingText : emptyText}</p>
      ) : (
        <div className={styles.cards}>
          {cards.map((c) => (
            <button key={c.key} type="button" className={styles.card} onClick={c.onOpen}>
              <span className={styles.cardTitle}>{c.title}</span>
              <span className={styles.cardLine}>{c.line}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
