import { useEffect, useState } from 'react';
import { readFeatures } from '../foundation/settings';
import { usePlayerEngine } from '../playback/PlayerProvider';
import { findStation, publishedStations } from '../radio/stations';
import { GuestLink } from './guest_link';
import { GuestQueueClient } from './guest_queue_client';

/**
 * Runs the guest link while a library client is signed in and Phone Queue is on; a new
 * client or Phone Queue switched off stops it at once. The queue client is the dialog's.
 */
export function useGuestLink(libraryClient: unknown, phoneQueue: boolean): GuestQueueClient | null {
  const engine = usePlayerEngine();
  const [client, setClient] = useState<GuestQueueClient | null>(null);
  useEffect(() => {
    if (!libraryClient || !phoneQueue) {
      setClient(null);
      return;
    }
    const queue = new GuestQueueClient();
    const link = new GuestLink({
      client: queue,
      player: engine,
      radioEnabled: () => readFeatures().radio,
      stations: publishedStations,
      findStation,
    });
    link.start();
    setClient(queue);
    return () => link.stop();
  }, [engine, libraryClient, phoneQueue]);
  return client;
}
