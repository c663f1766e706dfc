import { describe, expect, it } from 'vitest';
import { TimeoutError } from '../foundation/fetch';
import { ServerError } from '../library/music_server_client';
import { NOT_A_MUSIC_SERVER, SERVER_SILENT, SERVER_UNREACHABLE, serverFailureText } from './connect';

describe('a server sign-in that fails', () => {
  it.each([
    // What fetch says of an address it cannot use carries the whole request, token and salt included.
    ['an address fetch cannot use', new TypeError('Failed to parse URL from http://x y/rest/ping?u=demo&t=0cc175b9&s=k3y'), SERVER_UNREACHABLE],
    ['no answer at all', new TypeError('Failed to fetch'), SERVER_UNREACHABLE],
    ['an answer too late', new TimeoutError(15_000), SERVER_SILENT],
    ['the server refusing the password', new ServerError(40, 'Wrong username or password.'), 'Wrong username or password.'],
    ['a web server that is not a music server', new ServerError(404, 'HTTP 404 for http://x/rest/ping?u=demo&t=0cc175b9&s=k3y'), NOT_A_MUSIC_SERVER],
    ['an answer that is not Subsonic', new Error('Malformed response'), NOT_A_MUSIC_SERVER],
    ['anything else', 'boom', SERVER_UNREACHABLE],
  ])('%s: says so in its own words', (_, error, text) => {
    const said = serverFailureText(error);
    expect(said).toBe(text);
    expect(said).not.toMatch(/[?&][ts]=|http/);
  });
});
