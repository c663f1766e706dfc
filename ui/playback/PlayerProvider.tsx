import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from 'react';
import { useCredits } from '../credits/CreditsProvider';
import { PlayerEngine } from './player_engine';
import type { AudioLike, LocalStreamClient, PlayerClient, PlayerOperations, PlayerState } from './player_types';

export type PlayerContextValue = PlayerState & PlayerOperations & { engine: PlayerEngine };

const PlayerContext = createContext<PlayerContextValue | null>(null);

function createAudioElement(): AudioLike {
  const audio = new Audio();
  audio.preload = 'auto';
  return audio;
}

type Props = {
  /** A ready engine; otherwise one is built on `audio` (a new element when absent). */
  engine?: PlayerEngine;
  audio?: AudioLike;
  /** When given, handed to the engine whenever it changes. */
  client?: PlayerClient | null;
  localClient?: LocalStreamClient | null;
  children: ReactNode;
};

/** The one player of the UI; needs a CreditsProvider above it. */
export function PlayerProvider({ engine: given, audio, client, localClient, children }: Props) {
  const { system } = useCredits();
  const [engine] = useState(
    () => given ?? new PlayerEngine({ audio: audio ?? createAudioElement(), credits: system }),
  );
  const state = useSyncExternalStore(engine.subscribe, engine.getSnapshot);

  useEffect(() => engine.start(), [engine]);
  useEffect(() => {
    if (client !== undefined) engine.setClient(client);
  }, [engine, client]);
  useEffect(() => {
    if (localClient !== undefined) engine.setLocalClient(localClient);
  }, [engine, localClient]);

  const operations = useMemo(() => operationsOf(engine), [engine]);
  const value = useMemo<PlayerContextValue>(() => ({ ...state, ...operations, engine }), [state, operations, engine]);
  return <PlayerContext.Provider value={value}>{children}</PlayerContext.Provider>;
}

export function usePlayer(): PlayerContextValue {
  const value = useContext(PlayerContext);
  if (!value) throw new Error('usePlayer needs a PlayerProvider above it');
  return value;
}

function operationsOf(e: PlayerEngine): PlayerOperations {
  return {
    setClient: e.setClient,
    setLocalClient: e.setLocalClient,
    playQueue: e.playQueue,
    addToQueue: e.addToQueue,
    addToQueueAndPlay: e.addToQueueAndPlay,
    playNext: e.playNext,
    removeFromQueue: e.removeFromQueue,
    removeFromQueueMany: e.removeFromQueueMany,
    moveQueueItem: e.moveQueueItem,
    moveQueueGroup: e.moveQueueGroup,
    playFromIndex: e.playFromIndex,
    clearQueue: e.clearQueue,
    playRadio: e.playRadio,
    stopRadio: e.stopRadio,
    startParty: e.startParty,
    togglePlay: e.togglePlay,
    next: e.next,
    prev: e.prev,
    seek: e.seek,
    setVolume: e.setVolume,
    toggleMute: e.toggleMute,
    cycleRepeat: e.cycleRepeat,
    toggleShuffle: e.toggleShuffle,
    setAudioCors: e.setAudioCors,
    refreshFavorites: e.refreshFavorites,
    toggleStarSong: e.toggleStarSong,
    toggleStarAlbum: e.toggleStarAlbum,
    toggleStarArtist: e.toggleStarArtist,
  };
}
