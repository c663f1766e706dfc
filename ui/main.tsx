import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { AppProviders } from './app/AppProviders';
import { createServices } from './app/services';
import { bootstrap } from './foundation/bootstrap';
import { installKioskGuards } from './shell/kiosk_guards';
import { Shell } from './shell/Shell';
import { applyStoredTheme } from './shell/useTheme';
import '@fontsource-variable/inter';
import './app/tokens.css';
import './foundation/app.css';

// Take the host's values before anything else can change them.
bootstrap();
// The stored colours before the first paint.
applyStoredTheme();
const removeGuards = installKioskGuards();

// Before React renders anything: the coin acceptor's key must reach the credit system
// ahead of every screen's own key handling.
const services = createServices();
import.meta.hot?.dispose(() => {
  services.stop();
  removeGuards();
});

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <AppProviders services={services}>
      <Shell warmup={services.warmup} startup={services.startup} />
    </AppProviders>
  </StrictMode>,
);
