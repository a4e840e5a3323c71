// @ts-check
// Every message between the page and its two workers, and between the simulated port and its
// device, with its payload. The page, the core worker and the device's worker import their
// names from here, so a message one side sends and the other does not know fails the type
// check instead of going unanswered.

/** Page -> core worker. */
export const ToCore = Object.freeze({
  TRUST: 'trust',             // the keys the page trusts and "Require a signature"
  JUDGE: 'judge',             // judge a package's signature before a run (answered by VERDICT)
  UPDATE: 'update',           // Update pressed, on the port named
  STOP: 'stop',               // Stop pressed
  DEVICE_LINE: 'device-line', // the simulated device's line, a MessagePort of its own
  PORT: 'port',               // a port the worker may open: the simulated device, or a relayed port
  CHOOSING: 'choosing',       // the person is about to grant a port: note the ports listed now
  ADOPT: 'adopt',             // take the port just granted from the worker's own getPorts()
  BYTES: 'bytes',             // bytes a relayed port read
  ANSWER: 'answer',           // the page's answer to a relayed port's OPEN, CLOSE or WRITE
  LATEST: 'latest',           // "Update to the latest firmware" on the port named, from the site's catalogue
});

/** Core worker -> page. */
export const FromCore = Object.freeze({
  READY: 'ready',
  FAILED: 'failed',           // the module could not start
  TRUSTED: 'trusted',
  VERDICT: 'verdict',
  PROGRESS: 'progress',
  DONE: 'done',
  ADOPTED: 'adopted',         // the answer to ADOPT
  OPEN: 'open',               // relayed port only: open, close, write it
  CLOSE: 'close',
  WRITE: 'write',
  LATEST_NOTE: 'latest-note',         // what the latest-release question is doing now
  LATEST_STATE: 'latest-state',       // the catalogue state to keep in this browser now
  LATEST_CHOSEN: 'latest-chosen',     // the release chosen, fetched and checked: its run follows
  LATEST_REFUSED: 'latest-refused',   // no run: the catalogue, the device or the release was refused
  DOWNLOAD_PROGRESS: 'download-progress',  // a file of the catalogue coming in, at most once per percent
});

/** Page -> the device's worker, and back. */
export const ToDevice = Object.freeze({
  LINE: 'line',               // the end of the device's line the device keeps
  RESET: 'reset',             // a fresh device with a fault, its replies handed over in pieces
  REPORT: 'report',           // what the device saw, and its flash against a package
});
export const FromDevice = Object.freeze({
  READY: 'ready',
  FAILED: 'failed',
  REPORT: 'report',
});

/** The simulated port and its device, over the line's MessagePort. */
export const OnLine = Object.freeze({
  OPEN: 'open',               // port -> device; answered by OPENED
  OPENED: 'opened',
  CLOSE: 'close',             // port -> device; answered by CLOSED
  CLOSED: 'closed',
  WRITE: 'write',             // port -> device: bytes the line carries from writtenAtUs
  DATA: 'data',               // device -> port: reply bytes, and when they are off the line
  LOST: 'lost',               // device -> port: the device left the line
});

/** How a simulated device hands its replies to the reader. */
export const PIECES = Object.freeze(['whole', 'bytes', 'halves', 'batched']);

/**
 * @typedef {{ source: string, bytes: Uint8Array }} KeyFile
 * @typedef {{ kind: number, path: string, error: string, bytes: Uint8Array }} SignatureHanded
 *   kind: SIGNATURE_ABSENT, SIGNATURE_UNREADABLE or SIGNATURE_READ (core-exports.js)
 * @typedef {{ usbVendorId?: number, usbProductId?: number }} PortInfo
 *
 * @typedef {{ type: 'trust', keys: KeyFile[], require: boolean }} TrustMessage
 * @typedef {{ type: 'judge', id: number, name: string, bytes: ArrayBuffer, signature: SignatureHanded }} JudgeMessage
 * @typedef {{ type: 'update', port: string }} UpdateMessage  port: the key of a PORT or ADOPT
 * @typedef {{ type: 'stop' }} StopMessage
 * @typedef {{ type: 'device-line', line: MessagePort }} DeviceLineMessage
 * @typedef {{ type: 'port', key: string, label: string, kind: 'simulated' | 'relayed' }} PortMessage
 * @typedef {{ type: 'choosing' }} ChoosingMessage
 * @typedef {{ type: 'adopt', key: string, label: string, info: PortInfo }} AdoptMessage
 * @typedef {{ type: 'bytes', data: Uint8Array }} BytesMessage
 * @typedef {{ type: 'answer', id: number, ok?: boolean, error?: string, taken?: number, lost?: string | null }} AnswerMessage
 * @typedef {{ type: 'latest', port: string, root: Uint8Array, state: string }} LatestMessage
 *   root: the trusted root the site ships; state: what this browser keeps ('' for nothing yet)
 * @typedef {TrustMessage | JudgeMessage | UpdateMessage | StopMessage | DeviceLineMessage | PortMessage |
 *           ChoosingMessage | AdoptMessage | BytesMessage | AnswerMessage | LatestMessage} PageToCore
 *
 * @typedef {{ name: string, id: string, revoked: string | null, source: string }} TrustedKey
 * @typedef {{ type: 'ready', version: string, signatureLimit: number, keyLimit: number, serialInWorker: boolean }} ReadyMessage
 * @typedef {{ type: 'failed', error: string }} FailedMessage
 * @typedef {{ type: 'trusted', keys: TrustedKey[], problems: { index: number, text: string }[] }} TrustedMessage
 * @typedef {{ type: 'verdict', id: number, state: string, text: string, code: number, result: string, caption: string }} VerdictMessage
 * @typedef {{ type: 'progress', position: number, offset: number, size: number }} ProgressMessage
 * @typedef {{ type: 'done', code: number, text: string, caption: string, cause: string, judged: boolean, signature: string }} DoneMessage
 * @typedef {{ type: 'adopted', key: string, ok: boolean, error: string }} AdoptedMessage
 * @typedef {{ type: 'open', id: number, port: string }} RelayOpenMessage
 * @typedef {{ type: 'close', id: number }} RelayCloseMessage
 * @typedef {{ type: 'write', id: number, data: Uint8Array, waitMs: number }} RelayWriteMessage
 * @typedef {{ type: 'latest-note', text: string }} LatestNoteMessage
 * @typedef {{ type: 'latest-state', state: string }} LatestStateMessage
 * @typedef {{ type: 'latest-chosen', name: string, version: string, channel: string, catalogueVersion: number,
 *             installed: string, bytes: Uint8Array }} LatestChosenMessage
 *   installed: the state to keep once the device took the release
 * @typedef {{ type: 'latest-refused', code: number, text: string, caption: string, cause: string }} LatestRefusedMessage
 *   code -1: withdrawn by Stop, nothing to show
 * @typedef {{ type: 'download-progress', name: string, received: number, expected: number, percent: number }} DownloadProgressMessage
 *   name: the file's name (the package, its .sig, the catalogue); expected: its Content-Length or listed length
 * @typedef {ReadyMessage | FailedMessage | TrustedMessage | VerdictMessage | ProgressMessage | DoneMessage |
 *           AdoptedMessage | RelayOpenMessage | RelayCloseMessage | RelayWriteMessage | LatestNoteMessage |
 *           LatestStateMessage | LatestChosenMessage | LatestRefusedMessage |
 *           DownloadProgressMessage} CoreToPage
 *
 * @typedef {{ type: 'line', line: MessagePort }} DeviceLineEnd
 * @typedef {{ type: 'reset', variant: number, fault: string, pieces: string }} ResetMessage
 * @typedef {{ type: 'report', id: number, package: Uint8Array | null }} ReportRequest
 * @typedef {DeviceLineEnd | ResetMessage | ReportRequest} PageToDevice
 * @typedef {{ type: 'ready' }} DeviceReady
 * @typedef {{ type: 'failed', error: string }} DeviceFailed
 * @typedef {{ type: 'report', id: number, stats: string, flash: string }} ReportMessage
 * @typedef {DeviceReady | DeviceFailed | ReportMessage} DeviceToPage
 *
 * @typedef {{ type: 'open', id: number, baudRate: number }} LineOpen
 * @typedef {{ type: 'opened', id: number, error: string, pieces: string }} LineOpened
 * @typedef {{ type: 'close', id: number }} LineClose
 * @typedef {{ type: 'closed', id: number }} LineClosed
 * @typedef {{ type: 'write', bytes: Uint8Array, writtenAtUs: number }} LineWrite
 * @typedef {{ type: 'data', bytes: Uint8Array, dueAtUs: number }} LineData  dueAtUs: when its last byte is off the line
 * @typedef {{ type: 'lost' }} LineLost
 * @typedef {LineOpen | LineClose | LineWrite} PortToDevice
 * @typedef {LineOpened | LineClosed | LineData | LineLost} DeviceToPort
 */

/** How long a question across threads may go unanswered before the page says so. */
export const ANSWER_LIMITS_MS = Object.freeze({
  START: 30000,      // the core module loaded and started (READY)
  DEVICE: 30000,     // the simulated device's module started
  VERDICT: 60000,    // a package's signature judged (WebCrypto digests it whole)
  REPORT: 10000,     // the simulated device's report
  ADOPT: 10000,      // the worker found the port just granted
  RELAY: 10000,      // the page carried out a relayed port's open, close or write
  FETCH_CONNECT: 15000,  // a file of the site's catalogue: the server's answer began
  FETCH_STALL: 30000,    // ... and no byte of it came for this long
});

/** A question that got no answer in time; `what` says which, for the person. */
export class NoAnswer extends Error {
  /** @param {string} what */
  constructor(what) {
    super(`${what} got no answer in time`);
    this.name = 'NoAnswer';
  }
}

/**
 * Waits for `answer` at most `limitMs`, on the clock given (the tests give a clock of their
 * own); rejects with NoAnswer(`what`) when the time runs out.
 * @template T
 * @param {Promise<T>} answer
 * @param {number} limitMs
 * @param {string} what
 * @param {{ setTimeout: (f: () => void, ms: number) => any, clearTimeout: (t: any) => void }} [clock]
 * @returns {Promise<T>}
 */
export function withinTime(answer, limitMs, what, clock = globalThis) {
  return new Promise((resolve, reject) => {
    const timer = clock.setTimeout(() => reject(new NoAnswer(what)), limitMs);
    answer.then((value) => { clock.clearTimeout(timer); resolve(value); },
                (error) => { clock.clearTimeout(timer); reject(error); });
  });
}
