import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './foundation/App';
import { bootstrap } from './foundation/bootstrap';
import './foundation/app.css';

// Take the host's values before anything else can change them.
bootstrap();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
