// The radio directory's servers and the stream-hosting network whose streams are left
// out of search results. The host's guest radio search uses the same values.

/** Regional servers of the same directory API, tried in this order. */
export const RADIO_BROWSER_MIRRORS: readonly string[] = Object.freeze([
  'https://de1.api.radio-browser.info',
  'https://nl1.api.radio-browser.info',
  'https://at1.api.radio-browser.info',
  'https://fi1.api.radio-browser.info',
]);

/** Compared case-insensitively against both of a station's addresses. */
export const EXCLUDED_STREAM_DOMAIN = 'streamtheworld.com';
