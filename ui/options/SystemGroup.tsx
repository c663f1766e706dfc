import { useState } from 'react';
import { Button } from '../components/Button';
import { saveProblemText } from '../credits/credit_rules';
import { useCredits } from '../credits/CreditsProvider';
import { bootstrap } from '../foundation/bootstrap';
import { fetchWithTimeout } from '../foundation/fetch';
import { clearPlayHistory } from '../playback/play_history';
import { DownloadButton } from '../updates/DownloadButton';
import { checkUpdatesNow, type UpdateStatus } from '../updates/update_status';
import { Message, Row } from './controls';
import type { SystemRows } from './groups';

/** `signedIn`: the dialog was opened from the library, where the source can be changed. */
export function systemRows(signedIn = false): SystemRows {
  const b = bootstrap();
  return { artCache: b.queueInfo.baseUrl !== '', updates: b.native, source: signedIn };
}

/** Asks the guest queue server to drop its saved covers; resolves to the text to show. */
export async function clearArtCache(base: string, onCleared: () => void): Promise<string> {
  let res: Response;
  try {
    res = await fetchWithTimeout(`${base.replace(/\/+$/, '')}/art/clear`, { method: 'POST' });
  } catch {
    return 'Could not reach the cache service.';
  }
  const body: Record<string, unknown> = await res.json().then(
    (b: unknown) => (typeof b === 'object' && b !== null ? (b as Record<string, unknown>) : {}),
    () => ({}),
  );
  if (body.ok !== true) return typeof body.error === 'string' ? body.error : 'Could not clear the art cache.';
  onCleared();
  return typeof body.disk === 'number' && body.disk !== 0
    ? `Cleared ${body.disk} cached covers. Rebuilding now.`
    : 'Art cache cleared. Rebuilding covers now.';
}

function ArtCacheRow({ onCleared }: { onCleared: () => void }) {
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const clear = async () => {
    setBusy(true);
    setMessage(await clearArtCache(bootstrap().queueInfo.baseUrl, onCleared));
    setBusy(false);
  };
  return (
    <Row
      label="Album art cache"
      hint={
        <>
          Covers are saved on this device and served from disk. If a cover won't update, clear the cache to rebuild it from your server.
          {message && <Message>{message}</Message>}
        </>
      }
    >
      <Button disabled={busy} onClick={() => void clear()}>
        {busy ? 'Clearing…' : 'Clear art cache'}
      </Button>
    </Row>
  );
}

function StatsRow() {
  const [message, setMessage] = useState<string | null>(null);
  const clear = () => {
    try {
      clearPlayHistory();
      setMessage('Home stats cleared. Popular and Recently Played are now empty.');
    } catch {
      setMessage('Could not clear Home stats.');
    }
  };
  return (
    <Row
      label="Listening stats"
      hint={
        <>
          Popular and Recently Played on Home. Clear to reset them to empty.
          {message && <Message>{message}</Message>}
        </>
      }
    >
      <Button onClick={clear}>Clear Home stats</Button>
    </Row>
  );
}

function updateText(s: UpdateStatus): string {
  if (s.checkError) return "Couldn't reach the update server. Check your connection and try again.";
  if (s.updateAvailable && !s.suppressed) return `Version ${s.latestVersion ?? ''} is available.`;
  return `You're up to date${s.currentVersion ? ` (version ${s.currentVersion})` : ''}.`;
}

function UpdateRow() {
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const check = async () => {
    setBusy(true);
    setStatus(await checkUpdatesNow());
    setBusy(false);
  };
  const offer = status && !status.checkError && status.updateAvailable && !status.suppressed;
  return (
    <Row label="Check for updates" hint={<>Looks for a newer version of Vellumox{status && <Message>{updateText(status)}</Message>}</>} stacked>
      <Button disabled={busy} onClick={() => void check()}>
        {busy ? ' Checking…' : ' Check for updates'}
      </Button>
      {offer && (
        <DownloadButton url={status.downloadUrl} label=" Download" />
      )}
    </Row>
  );
}

/** Shown only while the host holds coins it cannot write: what is wrong, for the staff. */
function CreditsSavingRow() {
  const { unsaved } = useCredits();
  if (unsaved === null) return null;
  return (
    <Row
      label="Credits"
      hint={
        <Message warning>
          {`${saveProblemText(unsaved)}. They are kept and saved as soon as the disk allows; a restart before then loses them.`}
        </Message>
      }
    />
  );
}

/** The kiosk signs in by itself at every start; this is the way back to the sign-in screen. */
function SourceRow({ onChangeSource }: { onChangeSource: () => void }) {
  const [busy, setBusy] = useState(false);
  return (
    <Row label="Music source" hint="Vellumox signs in here by itself at every start. Change the source or the folder on the sign-in screen.">
      <Button
        disabled={busy}
        onClick={() => {
          setBusy(true);
          onChangeSource();
        }}
      >
        Change music source
      </Button>
    </Row>
  );
}

type SystemProps = { rows: SystemRows; onArtCacheCleared: () => void; onChangeSource?: () => void };

export function SystemGroup({ rows, onArtCacheCleared, onChangeSource }: SystemProps) {
  return (
    <>
      <CreditsSavingRow />
      {rows.source && onChangeSource && <SourceRow onChangeSource={onChangeSource} />}
      {rows.artCache && <ArtCacheRow onCleared={onArtCacheCleared} />}
      <StatsRow />
      {rows.updates && <UpdateRow />}
    </>
  );
}
