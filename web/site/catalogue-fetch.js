// @ts-check
// A file of the site's release catalogue, fetched from the page's own origin for the core's
// catalogue client: never more than one byte past the length the core allows (the listed
// length of a package, the size limit of the metadata), so a server sending endless data is
// cut there; a server that does not begin to answer, or stops sending, is given up after its
// time limit. The core judges what came (update/catalogue/catalogue_client.cpp). While it
// comes, `onProgress` hears the bytes so far against the length expected: the server's
// Content-Length where it is within the limit, else the limit (a package's listed length),
// at most once per percent.
import { FetchOutcome } from './core-exports.js';
import { ANSWER_LIMITS_MS } from './messages.js';

/**
 * @typedef {{ outcome: number, bytes: Uint8Array, reason: string }} FetchedFile
 * @typedef {{ setTimeout: (f: () => void, ms: number) => any, clearTimeout: (t: any) => void }} Timers
 * @typedef {(received: number, expected: number, percent: number) => void} FetchProgress
 */

/**
 * @param {string | URL} url
 * @param {number} limit  the most bytes the file may have
 * @param {{ connectMs?: number, stallMs?: number, timers?: Timers, fetcher?: typeof fetch,
 *            onProgress?: FetchProgress }} [options]
 * @returns {Promise<FetchedFile>}
 */
export async function fetchLimited(url, limit, options = {}) {
  const { connectMs = ANSWER_LIMITS_MS.FETCH_CONNECT, stallMs = ANSWER_LIMITS_MS.FETCH_STALL,
          timers = globalThis, fetcher = fetch, onProgress = () => {} } = options;
  const controller = new AbortController();
  let why = '';
  /** @type {any} */
  let timer = null;
  /** @param {number} ms @param {string} reason */
  const giveUpAfter = (ms, reason) => {
    if (timer !== null) timers.clearTimeout(timer);
    timer = timers.setTimeout(() => { why = reason; controller.abort(); }, ms);
  };
  /** @type {Uint8Array[]} */
  const chunks = [];
  let total = 0;
  try {
    giveUpAfter(connectMs, `the server did not answer within ${connectMs / 1000} s`);
    // Nothing but the site's own files: no redirect is followed, no cookie is sent.
    const response = await fetcher(url, { cache: 'no-store', redirect: 'error', credentials: 'omit',
                                          signal: controller.signal });
    if (response.status === 404 || response.status === 410) {
      await response.body?.cancel().catch(() => {});
      return { outcome: FetchOutcome.MISSING, bytes: new Uint8Array(0), reason: '' };
    }
    if (!response.ok || !response.body) {
      await response.body?.cancel().catch(() => {});
      return { outcome: FetchOutcome.FAILED, bytes: new Uint8Array(0),
               reason: `the server answered ${response.status} ${response.statusText}`.trim() };
    }
    const announced = Number(response.headers.get('Content-Length'));
    const expected = Number.isSafeInteger(announced) && announced > 0 && announced <= limit ? announced : limit;
    let reported = -1;
    /** Once per percent: a file of many small chunks does not flood the page. */
    const report = () => {
      const percent = expected > 0 ? Math.min(100, Math.floor((total * 100) / expected)) : 100;
      if (percent > reported) onProgress(total, expected, reported = percent);
    };
    report();
    const reader = response.body.getReader();
    for (;;) {
      giveUpAfter(stallMs, `no byte came for ${stallMs / 1000} s`);
      const { done, value } = await reader.read();
      if (done) break;
      const room = limit + 1 - total;
      chunks.push(value.length > room ? value.subarray(0, room) : value);
      total += Math.min(value.length, room);
      if (total > limit) {
        await reader.cancel().catch(() => {});
        return { outcome: FetchOutcome.TOO_LARGE, bytes: join(chunks, total), reason: '' };
      }
      report();
    }
    return { outcome: FetchOutcome.FETCHED, bytes: join(chunks, total), reason: '' };
  } catch (error) {
    const reason = why || (error instanceof Error ? error.message : String(error));
    return { outcome: FetchOutcome.FAILED, bytes: new Uint8Array(0), reason };
  } finally {
    if (timer !== null) timers.clearTimeout(timer);
  }
}

/** @param {Uint8Array[]} chunks @param {number} total */
function join(chunks, total) {
  const bytes = new Uint8Array(total);
  let at = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, at);
    at += chunk.length;
  }
  return bytes;
}
