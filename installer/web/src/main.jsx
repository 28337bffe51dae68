// Entry of the installer page: mounts the one component in strict mode.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import InstallerPage from './InstallerPage.jsx';
import './style.css';

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <InstallerPage />
  </StrictMode>,
);
