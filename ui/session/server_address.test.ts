import { expect, it } from 'vitest';
import { normaliseServerAddress } from './server_address';

it.each([
  ['192.168.1.20:4533/rest/', 'http://192.168.1.20:4533'],
  ['  https://music.example.org/  ', 'https://music.example.org'],
  ['HTTP://nas:4533/REST', 'HTTP://nas:4533'],
  ['nas:4533/music/rest//', 'http://nas:4533/music'],
  ['http://nas/restful', 'http://nas/restful'],
])('%s → %s', (typed, url) => {
  expect(normaliseServerAddress(typed)).toBe(url);
});
