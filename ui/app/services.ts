// The composition root's long-lived parts, made once per page outside React: the credit
// system (whose pulse key must be the first key listener) and the player engine with its
// one audio element. React trees come and go around them; they stay.
import { CreditSystem } from '../credits/credit_system';
import { PlayerEngine } from '../playback/player_engine';
import type { AudioLike } from '../playback/player_types';

export type AppServices = {
  credits: CreditSystem;
  engine: PlayerEngine;
  /** Detaches everything and pauses the audio element; for the page going away. */
  stop(): void;
};

export type ServiceOptions = {
  /** Where the pulse key is listened for. */
  target?: Window;
  /** The element songs and stations play through; a new one when absent. */
  audio?: AudioLike;
};

export function createServices({ target = window, audio }: ServiceOptions = {}): AppServices {
  const credits = new CreditSystem();
  const stopCredits = credits.start(target);
  const engine = new PlayerEngine({ audio: audio ?? new Audio(), credits });
  const stopEngine = engine.start();
  return {
    credits,
    engine,
    stop() {
      stopEngine();
      stopCredits();
    },
  };
}
