import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { AppProviders } from './app/AppProviders';
import { createServices } from './app/services';
import { App } from './foundation/App';
import { bootstrap } from './foundation/bootstrap';
import './foundation/app.css';

// Take the host's values before anything else can change them.
bootstrap();

// Before React renders anything: the coin acceptor's key must reach the credit system
// ahead of every screen's own key handling.
const services = createServices();
import.meta.hot?.dispose(() => services.stop());

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <AppProviders services={services}>
      <App />
    </AppProviders>
  </StrictMode>,
);
