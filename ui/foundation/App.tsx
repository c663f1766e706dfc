import { useEffect, useState } from 'react';
import { ErrorBoundary } from './ErrorBoundary';
import { BUILT_IN_VERSION, loadAppVersion } from './version';
import wordmark from '../../guest/logo-wordmark.png';

export function App() {
  const [version, setVersion] = useState(BUILT_IN_VERSION);

  useEffect(() => {
    let live = true;
    void loadAppVersion().then((v) => {
      if (live) setVersion(v);
    });
    return () => {
      live = false;
    };
  }, []);

  return (
    <ErrorBoundary area="app">
      <main className="vx-splash">
        <h1 className="vx-wordmark">
          <img src={wordmark} alt="Vellumox" />
        </h1>
        <p className="vx-version" aria-label="version">
          {version}
        </p>
      </main>
    </ErrorBoundary>
  );
}
