import type { Load } from '../screen/useLoad';
import { Card, CardGrid } from '../components/CardGrid';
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
        <CardGrid min={220}>
          {cards.map((c) => (
            <Card key={c.key} tone="raised" className={styles.card} title={c.title} line={c.line} onClick={c.onOpen} />
          ))}
        </CardGrid>
      )}
    </div>
  );
}
