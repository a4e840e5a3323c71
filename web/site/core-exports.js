// @ts-check
// What the C++ core and the core worker's script say to each other, stated once: the numbers
// the host reads by (web/core/page_host.cpp), and the functions the core calls on `self.core`
// (the EM_JS and EM_ASYNC_JS bridges in web/core/ and update/**/web/). The module's own
// exports are declared in tolvane.d.ts. tests/web/contract.test.mjs reads the C++ and holds
// both to this.

/** Which of the page's texts the host asks for (web/core/page_host.cpp: `enum PageText`). */
export const PageText = Object.freeze({ SIGNATURE_PATH: 0, SIGNATURE_ERROR: 1, KEY_SOURCE: 2 });
/** The index of the signature file among the page's byte arrays (`SIGNATURE_BYTES`). */
export const SIGNATURE_BYTES = -1;
/** What came with the package (`SignatureInput::Kind`). */
export const SignatureKind = Object.freeze({ ABSENT: 0, UNREADABLE: 1, READ: 2 });
/** The inputs of the latest-release question (web/core/page_catalogue.cpp: `enum LatestInput`). */
export const LatestInput = Object.freeze({ ROOT: 0, STATE: 1, LABEL: 2 });
/** The texts of a fetch of the catalogue folder (`enum FetchedText`). */
export const FetchedText = Object.freeze({ REASON: 0, WHERE: 1 });
/** How a fetch of the catalogue folder ended (update/catalogue/catalogue_source.h: `FetchOutcome`). */
export const FetchOutcome = Object.freeze({ FETCHED: 0, MISSING: 1, TOO_LARGE: 2, FAILED: 3 });
/** The requests the worker takes between passes (`m_updateRequested`); none: -1. */
export const Request = Object.freeze({ STOP: 0, UPDATE: 1, NONE: -1 });

/**
 * The functions the core calls, by name, on `self.core`.
 * @typedef {object} CoreBridge
 * @property {() => number} takeRequest
 * @property {() => number} selectedPort
 * @property {() => string} packageName
 * @property {() => number} packageSize
 * @property {() => Uint8Array} packageBytes
 * @property {(position: number, offset: number, size: number) => void} progress
 * @property {(code: number, cause: string, judged: number, signature: string) => void} done
 * @property {(which: number, index: number) => string} text
 * @property {(index: number) => Uint8Array} bytes
 * @property {() => number} signatureKind
 * @property {() => number} trustPending
 * @property {() => number} trustRequires
 * @property {(name: string, id: string, revoked: string | null, source: string) => void} trustedKey
 * @property {(index: number, text: string) => void} trustProblem
 * @property {() => void} trustDone
 * @property {() => number} judgePending
 * @property {(state: string, text: string, code: number) => void} verdict
 * @property {(portNumber: number) => Promise<boolean>} portOpen
 * @property {() => string} portError
 * @property {() => Promise<void>} portClose
 * @property {(capacity: number) => Promise<Uint8Array>} portRead
 * @property {() => void} portDiscard
 * @property {(bytes: Uint8Array, waitMs: number) => Promise<number>} portWrite
 * @property {() => string} portLost
 * @property {() => number} latestPending
 * @property {(which: number) => Uint8Array} latestInput
 * @property {() => number} latestNow
 * @property {(text: string) => void} latestNote
 * @property {(state: string) => void} latestAccepted
 * @property {(code: number, cause: string) => void} latestRefused
 * @property {(name: string, version: string, channel: string, catalogueVersion: number, installed: string,
 *             bytes: Uint8Array, signature: Uint8Array) => void} latestChosen
 * @property {(path: string, limit: number) => Promise<number>} fetchListed
 * @property {() => Uint8Array} fetchedBytes
 * @property {(which: number) => string} fetchedText
 */

/** The names above, for the test that holds the C++ bridges to them. */
export const CORE_BRIDGE = Object.freeze([
  'takeRequest', 'selectedPort', 'packageName', 'packageSize', 'packageBytes', 'progress', 'done', 'text',
  'bytes', 'signatureKind', 'trustPending', 'trustRequires', 'trustedKey', 'trustProblem', 'trustDone',
  'judgePending', 'verdict', 'portOpen', 'portError', 'portClose', 'portRead', 'portDiscard', 'portWrite',
  'portLost', 'latestPending', 'latestInput', 'latestNow', 'latestNote', 'latestAccepted', 'latestRefused',
  'latestChosen', 'fetchListed', 'fetchedBytes', 'fetchedText',
]);
