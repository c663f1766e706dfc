import type { ScreenProps } from '../app/screens';
import styles from './MainLayout.module.css';

/** Stands in for a view whose screen has not been built yet. */
export default function TitleOnlyScreen({ title }: ScreenProps) {
  return (
    <div className={styles.page}>
      <h1 className={styles.pageTitle}>{title}</h1>
    </div>
  );
}
