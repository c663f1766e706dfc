// The thin React hooks over the plain data layer re-render on the layer's own changes.
import { afterEach, expect, it } from 'vitest';
import { act, cleanup, render, screen } from '@testing-library/react';
import { readFeatures, saveFeatures } from './settings';
import { useFeatures } from './settings/useFeatures';
import { addCustomStation, toggleFavorite } from '../radio/stations';
import { useStations } from '../radio/useStations';
import { clearPlayHistory, recordPlay } from '../playback/play_history';
import { usePlayHistory } from '../playback/usePlayHistory';

afterEach(() => {
  cleanup();
  localStorage.clear();
});

function Settings() {
  const f = useFeatures();
  return <p>visualizer {f.visualizer ? 'on' : 'off'}</p>;
}

function Stations() {
  const { custom, favorites } = useStations();
  return <p>{`${custom.map((s) => s.name).join(',')} | ${favorites.map((s) => s.name).join(',')}`}</p>;
}

it('useFeatures follows saveFeatures', () => {
  render(<Settings />);
  const before = readFeatures().visualizer;
  expect(screen.getByText(`visualizer ${before ? 'on' : 'off'}`)).toBeTruthy();
  act(() => saveFeatures({ ...readFeatures(), visualizer: !before }));
  expect(screen.getByText(`visualizer ${before ? 'off' : 'on'}`)).toBeTruthy();
});

it('useStations follows added custom stations and toggled favourites', () => {
  render(<Stations />);
  act(() => {
    addCustomStation('Kitchen FM', 'https://radio.example/kitchen');
  });
  act(() => {
    toggleFavorite({ id: 'x', name: 'Fav One', url: 'https://radio.example/x' });
  });
  expect(screen.getByText('Kitchen FM | Fav One')).toBeTruthy();
  act(() => {
    toggleFavorite({ id: 'x', name: 'Fav One', url: 'https://radio.example/x' });
  });
  expect(screen.getByText('Kitchen FM |')).toBeTruthy();
});

function Shelves() {
  const { popular, recent } = usePlayHistory();
  return <p>{`${popular.map((a) => a.name).join(',')} | ${recent.map((a) => a.name).join(',')}`}</p>;
}

it('usePlayHistory follows recorded plays and a clear', () => {
  render(<Shelves />);
  const play = (album: string, at: number) => recordPlay({ id: `${album}-1`, title: 't', artist: 'x', album, albumId: album }, at);
  act(() => {
    play('Blue', 1);
    play('Blue', 2);
    play('Kind', 3);
  });
  expect(screen.getByText('Blue,Kind | Kind,Blue')).toBeTruthy();
  act(() => clearPlayHistory());
  expect(screen.getByText('|')).toBeTruthy();
});
