// The catalogue's screens, loaded together the first time one of them shows.
export { AlbumDetailScreen } from './AlbumDetailScreen';
export { NewestScreen, RandomScreen } from './AlbumShelfScreen';
export { AllAlbumsScreen } from './AllAlbumsScreen';
export { ArtistDetailScreen } from './ArtistDetailScreen';
export { ArtistsScreen } from './ArtistsScreen';
export { GenreDetailScreen, GenresScreen } from './GenreScreens';
export { HomeScreen } from './HomeScreen';
export { YearDetailScreen, YearsScreen } from './YearScreens';
