import type { ReactNode } from 'react';
import wordmark from '../../guest/logo-wordmark.png';
import styles from './BrandedPage.module.css';

/** A whole-screen page under the logo, for the screens before the main layout. */
export function BrandedPage({ children }: { children: ReactNode }) {
  return (
    <main className={styles.page}>
      <img className={styles.logo} src={wordmark} alt="Vellumox" />
      {children}
    </main>
  );
}
