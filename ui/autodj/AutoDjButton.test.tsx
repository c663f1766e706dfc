import { afterEach, expect, it } from 'vitest';
import { act, cleanup, render, screen } from '@testing-library/react';
import { defaultFeatures, saveFeatures } from '../foundation/settings';
import { makePlayer, settle } from '../playback/engine_fixture';
import { PlayerProvider } from '../playback/PlayerProvider';
import { AutoDjButton } from './AutoDjButton';

afterEach(() => {
  cleanup();
  localStorage.clear();
});

it('picks the album or the artist it stands for, says so, and is gone while Auto DJ is off', async () => {
  const p = makePlayer();
  render(
    <PlayerProvider engine={p.engine}>
      <section aria-label="album">
        <AutoDjButton kind="album" id="al-1" />
      </section>
      <section aria-label="artist">
        <AutoDjButton kind="artist" id="ar-1" />
      </section>
    </PlayerProvider>,
  );
  const button = (where: string) => screen.getByRole('region', { name: where }).querySelector('button');
  const shown = (where: string) => [button(where)?.textContent?.trim(), button(where)?.getAttribute('aria-pressed')];
  expect([shown('album'), shown('artist')]).toEqual([['Auto DJ', 'false'], ['Auto DJ', 'false']]);

  await act(async () => {
    button('album')!.click();
    await settle();
  });
  expect([shown('album'), shown('artist')]).toEqual([['In Auto DJ', 'true'], ['Auto DJ', 'false']]);
  expect(p.client.star).toHaveBeenCalledWith({ albumId: 'al-1' });

  await act(async () => {
    button('artist')!.click();
    await settle();
  });
  expect(shown('artist')).toEqual(['In Auto DJ', 'true']);
  expect(p.client.star).toHaveBeenCalledWith({ artistId: 'ar-1' });

  act(() => saveFeatures({ ...defaultFeatures(), autoDj: false }));
  expect([button('album'), button('artist')]).toEqual([null, null]);
  p.stop();
});
