// Which source a merged answer is missing. In "both" mode a server outage must not hide
// the local music, so the merged client answers with the local half and names the source
// that failed on the answer itself, where a screen can find it for a notice.
import type { SourceName } from './types';

/** A source whose half is missing from a merged answer, and why. */
export type SourceFailure = { source: SourceName; message: string };

const FAILURES = Symbol('vx.sourceFailures');

/**
 * The sources that failed to contribute to an answer of the merged client (none when every
 * source answered), so a screen can say "the music server is unreachable" over the rest.
 */
export function sourceFailures(answer: unknown): readonly SourceFailure[] {
  const failures = typeof answer === 'object' && answer !== null ? (answer as { [FAILURES]?: SourceFailure[] })[FAILURES] : undefined;
  return failures ?? [];
}

export function marked<T extends object>(answer: T, failures: readonly SourceFailure[]): T {
  if (failures.length > 0) Object.defineProperty(answer, FAILURES, { value: [...failures], enumerable: false });
  return answer;
}

