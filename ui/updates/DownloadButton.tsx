import { useState } from 'react';
import { Button } from '../components/Button';
import { QrCode } from '../components/QrCode';
import { useFeatures } from '../foundation/settings/useFeatures';
import { openDownloadPage } from './update_status';
import styles from './UpdateBanner.module.css';

/**
 * "Download": the vendor's page in the system browser, or on a kiosk its address and a QR
 * code to open on a phone, so nothing opens over the jukebox.
 */
export function DownloadButton({ url, label = 'Download' }: { url: string; label?: string }) {
  const { startFullscreen } = useFeatures();
  const [showAddress, setShowAddress] = useState(false);
  return (
    <>
      <Button variant="primary" onClick={() => void openDownloadPage(url, startFullscreen).then((r) => r === 'show' && setShowAddress(true))}>
        {label}
      </Button>
      {showAddress && (
        <div className={styles.address}>
          <QrCode text={url} size={140} />
          <p>
            Open this address on a phone or computer:
            <span className={styles.url}>{url}</span>
          </p>
        </div>
      )}
    </>
  );
}
