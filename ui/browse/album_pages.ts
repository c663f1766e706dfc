// Paging through every album: a first page that shows at once, then larger ones.
import type { MergedLibraryClient } from '../library/merged_library_client';
import type { Album } from '../library/types';

export const FIRST_PAGE = 200;
export const NEXT_PAGE = 500;

/** Hands each page over as it arrives; stops quietly when the signal aborts. */
export async function loadAllAlbums(
  client: Pick<MergedLibraryClient, 'getAlbumList'>,
  signal: AbortSignal,
  onPage: (albums: Album[], first: boolean) => void,
): Promise<void> {
  const first = await client.getAlbumList('alphabeticalByName', FIRST_PAGE, 0, {}, { signal });
  if (signal.aborted) return;
  onPage(first, true);
  if (first.length < FIRST_PAGE) return;
  for (let offset = FIRST_PAGE; ; offset += NEXT_PAGE) {
    const page = await client.getAlbumList('alphabeticalByName', NEXT_PAGE, offset, {}, { signal });
    if (signal.aborted) return;
    if (page.length > 0) onPage(page, false);
    if (page.length < NEXT_PAGE) return;
  }
}
