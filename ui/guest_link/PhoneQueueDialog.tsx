import { useEffect, useState } from 'react';
import { Button } from '../components/Button';
import { Dialog } from '../components/Dialog';
import { QrCode } from '../components/QrCode';
import { invokeOr } from '../foundation/bridge';
import type { GuestQueueClient, QueueInfo } from './guest_queue_client';
import styles from './PhoneQueueDialog.module.css';

/** Asked again each time the dialog opens: a kiosk that booted before its network came up gets its address now. */
async function freshInfo(client: GuestQueueClient | null): Promise<QueueInfo | null> {
  const asked = await invokeOr<unknown>('queue_server_info', {}, () => null);
  if (typeof asked === 'object' && asked !== null && Array.isArray((asked as QueueInfo).urls)) {
    const urls = (asked as QueueInfo).urls.filter((u): u is string => typeof u === 'string');
    return { baseUrl: String((asked as QueueInfo).baseUrl ?? ''), urls };
  }
  return client ? client.getInfo() : null;
}

/** The address guests open on their phones, as a QR code. */
export function PhoneQueueDialog({ client, onClose }: { client: GuestQueueClient | null; onClose: () => void }) {
  const [info, setInfo] = useState<QueueInfo | null | undefined>(undefined);
  const address = info?.urls[0];

  useEffect(() => {
    let live = true;
    void freshInfo(client).then((i) => live && setInfo(i));
    return () => {
      live = false;
    };
  }, [client]);

  return (
    <Dialog title="Phone Queue" onClose={onClose}>
      <div className={styles.body}>
        <p className={styles.text}>Guests scan the code with their phone camera to browse your library and add songs to the playlist. No app install needed.</p>
        {info === undefined ? null : address ? (
          <>
            <div className={styles.card}>
              <QrCode text={address} />
            </div>
            <p className={styles.address}>{address}</p>
            <p className={styles.note}>Same Wi-Fi required · songs appear in the playlist as guests add them</p>
          </>
        ) : (
          <p className={styles.note}>
            Phone Queue runs inside the desktop app. This browser preview doesn't host the guest server. Open the installed Vellumox app to get the QR code.
          </p>
        )}
        <Button className={styles.close} onClick={onClose}>
          Close
        </Button>
      </div>
    </Dialog>
  );
}
