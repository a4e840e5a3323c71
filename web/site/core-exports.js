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
 */

/** The names above, for the test that holds the C++ bridges to them. */
export const CORE_BRIDGE = Object.freeze([
  'takeRequest', 'selectedPort', 'packageName', 'packageSize', 'packageBytes', 'progress', 'done', 'text',
  'bytes', 'signatureKind', 'trustPending', 'trustRequires', 'trustedKey', 'trustProblem', 'trustDone',
  'judgePending', 'verdict', 'portOpen', 'portError', 'portClose', 'portRead', 'portDiscard', 'portWrite',
  'portLost',
]);
