// @ts-check
// The update worker of the page, in a dedicated worker of its own: browsers slow the timers of
// a hidden tab's page to once a second or less, but not a dedicated worker's, so the worker's
// 1000 ms reply time-out, its pauses and its reopen tries keep their length when the tab is in
// the background. The serial line is here too: this worker opens, reads and writes the port
// itself (a real port through its own navigator.serial, the simulated device over a line of
// its own to the device's worker), so no byte of an update passes through the page. Only a
// browser without Web Serial in workers has the page carry a real port's bytes (relayed).
import createTolvane from './tolvane.js';
import { fetchLimited } from './catalogue-fetch.js';
import { FetchedText, LatestInput, PageText, Request, SIGNATURE_BYTES, SignatureKind } from './core-exports.js';
import { ANSWER_LIMITS_MS, FromCore, NoAnswer, ToCore, withinTime } from './messages.js';
import { PortBridge } from './port-bridge.js';
import { SimulatedSerialPort, lineStats } from './simulated-port.js';

/** @typedef {import('./messages.js').PageToCore} PageToCore */
/** @typedef {import('./messages.js').CoreToPage} CoreToPage */
/** @typedef {import('./messages.js').AnswerMessage} AnswerMessage */
/** @typedef {import('./messages.js').KeyFile} KeyFile */
/** @typedef {import('./messages.js').TrustedKey} TrustedKey */
/** @typedef {import('./core-exports.js').CoreBridge} CoreBridge */

/** @type {DedicatedWorkerGlobalScope & { core?: CoreBridge, portWaits?: object }} */
const scope = /** @type {any} */ (self);
/** Web Serial in this worker; without it, a real port's bytes come through the page. */
const serial = 'serial' in navigator ? /** @type {Serial} */ (/** @type {any} */ (navigator).serial) : null;

// The site's release catalogue, a folder beside the page on its own origin.
const CATALOGUE = new URL('catalogue/', scope.location.href);
const READ_WAIT_MS = 5;  // the serial channel's longest wait for a first byte
const EMPTY = new Uint8Array(0);
// The worker's waits on the port, each a suspension of its stack: counted, with the time the
// module ran between them and the time the writes took, for the page benchmark.
const waits = {
  reads: 0, emptyReads: 0, writes: 0, inModuleMs: 0, writingMs: 0, line: lineStats,
  since: 0,  // when the module last resumed
  suspend() {
    const now = performance.now();
    if (this.since) this.inModuleMs += now - this.since;
    this.since = 0;
    return now;
  },
  resume() { return (this.since = performance.now()); },
};
scope.portWaits = waits;

/** @param {CoreToPage} message @param {Transferable[]} [transfer] */
const toPage = (message, transfer = []) => scope.postMessage(message, transfer);

/**
 * The ports the worker may open, numbered for the core as it numbers COM ports: each port has
 * its own number, so the worker closes one before it opens another.
 * @typedef {{ kind: 'local', port: SerialPort, label: string } | { kind: 'relayed', key: string, label: string }} PortEntry
 */
const ports = {
  /** @type {Map<string, number>} */
  numbers: new Map(),
  /** @type {Map<number, PortEntry>} */
  entries: new Map(),
  next: 1,
  /** @type {SimulatedSerialPort | null} */
  simulated: null,
  /** @type {Promise<SerialPort[]> | null} the ports listed before the person's grant */
  before: null,

  /** @param {string} key @param {PortEntry} entry */
  add(key, entry) {
    const number = this.next++;
    const old = this.numbers.get(key);
    if (old !== undefined) this.entries.delete(old);
    this.numbers.set(key, number);
    this.entries.set(number, entry);
    return number;
  },

  /** @param {SerialPort} port */
  adopted(port) {
    for (const entry of this.entries.values()) if (entry.kind === 'local' && entry.port === port) return true;
    return false;
  },

  // The port the page was just granted: a SerialPort cannot be posted between threads, so it
  // is found among this worker's own: the one listed now and not before the grant (nor taken
  // already), then the one with the same USB vendor and product IDs.
  /** @param {import('./messages.js').AdoptMessage} message */
  async adopt({ key, label, info }) {
    if (!serial) return 'this browser has no Web Serial in workers';
    const before = new Set(await (this.before || Promise.resolve([])));
    this.before = null;
    const now = await serial.getPorts();
    const sameIds = (/** @type {SerialPort} */ port) => {
      const its = port.getInfo();
      return its.usbVendorId === info.usbVendorId && its.usbProductId === info.usbProductId;
    };
    const free = now.filter((port) => !this.adopted(port));
    const fresh = free.filter((port) => !before.has(port));
    const found = fresh.find(sameIds) || free.find(sameIds);
    if (!found) return 'the worker does not list the port the browser granted';
    this.add(key, { kind: 'local', port: found, label });
    return '';
  },
};

/** Questions to the page about a relayed port, each answered within its limit. */
const relay = {
  /** @type {Map<number, (answer: AnswerMessage) => void>} */
  asks: new Map(),
  next: 1,
  active: false,
  lost: '',
  /**
   * @param {{ type: 'open', port: string } | { type: 'close' } | { type: 'write', data: Uint8Array, waitMs: number }} message
   * @param {Transferable[]} [transfer]
   * @returns {Promise<AnswerMessage>}
   */
  ask(message, transfer) {
    const id = this.next++;
    /** @type {Promise<AnswerMessage>} */
    const answer = new Promise((resolve) => {
      this.asks.set(id, resolve);
      toPage({ ...message, id }, transfer);
    });
    return withinTime(answer, ANSWER_LIMITS_MS.RELAY, `the page's ${message.type} of the port`)
      .finally(() => this.asks.delete(id));
  },
};

/** @type {Uint8Array[]} byte chunks the port delivered and the worker has not read */
let inbox = [];
/** @type {(() => void) | null} */
let readWaiter = null;
/** @param {Uint8Array} bytes */
function arrived(bytes) {
  inbox.push(bytes);
  if (readWaiter) readWaiter();
}
const bridge = new PortBridge(arrived);

/** @param {number} capacity */
function takeInbox(capacity) {
  const first = inbox[0];
  if (first.length <= capacity) {
    inbox.shift();
    return first;
  }
  inbox[0] = first.subarray(capacity);
  return first.subarray(0, capacity);
}

/** @param {unknown} error */
const describe = (error) => (error instanceof Error ? error.message : String(error));

const state = {
  /** @type {number[]} the page's Update and Stop, oldest first */
  requests: [],
  portNumber: 0,       // the port the page chose for the next run (0: none)
  /** @type {{ name: string, bytes: Uint8Array } | null} */
  pkg: null,
  /** @type {import('./messages.js').SignatureHanded | null} */
  sig: null,
  /** @type {{ keys: KeyFile[], require: boolean } | null} the trust not yet taken */
  trust: null,
  /** @type {{ keys: KeyFile[], require: boolean, trusted: TrustedKey[], problems: { index: number, text: string }[] } | null} */
  taking: null,
  judging: 0,          // the page's question about the package's signature, by number (0: none)
  judged: 0,           // the question the host is answering
  portErrorText: '',
  portLostText: '',    // why the port went away, from the last write's answer
  /** @type {LatestAsked | null} "Update to the latest firmware", not yet taken by the core */
  latest: null,
  /** @type {LatestAsked | null} the one the core is answering */
  answering: null,
  /** @type {import('./catalogue-fetch.js').FetchedFile} the last file fetched from the catalogue */
  fetched: { outcome: 0, bytes: EMPTY, reason: '' },
};

/** @typedef {{ port: number, root: Uint8Array, state: Uint8Array, label: Uint8Array, stopped: boolean }} LatestAsked */

/** @type {CoreBridge} */
const core = {
  // Called by the worker between its passes.
  takeRequest() { return state.requests.length ? /** @type {number} */ (state.requests.shift()) : Request.NONE; },
  selectedPort() { return state.portNumber; },
  packageName() { return state.pkg ? state.pkg.name : ''; },
  packageSize() { return state.pkg ? state.pkg.bytes.length : -1; },
  packageBytes() { return state.pkg ? state.pkg.bytes : EMPTY; },
  progress(position, offset, size) { toPage({ type: FromCore.PROGRESS, position, offset, size }); },
  done(code, cause, judged, signature) {
    toPage({ type: FromCore.DONE, code, text: resultText(code), caption: resultCaption(code), cause,
             judged: judged !== 0, signature });
  },

  // The signature and the trust, as the host reads them.
  text(which, index) {
    if (which === PageText.SIGNATURE_PATH) return state.sig ? state.sig.path : '';
    if (which === PageText.SIGNATURE_ERROR) return state.sig ? state.sig.error : '';
    if (which === PageText.KEY_SOURCE && state.taking) return state.taking.keys[index].source;
    return '';
  },
  bytes(index) {
    if (index === SIGNATURE_BYTES) return state.sig && state.sig.bytes ? state.sig.bytes : EMPTY;
    return state.taking ? state.taking.keys[index].bytes : EMPTY;
  },
  signatureKind() { return state.sig ? state.sig.kind : SignatureKind.ABSENT; },
  // The host waits while it takes the keys (their ids are digests): a newer trust that comes
  // meanwhile waits for the next pass instead of changing the one being read.
  trustPending() {
    if (!state.trust) return -1;
    state.taking = { keys: state.trust.keys, require: state.trust.require, trusted: [], problems: [] };
    state.trust = null;
    return state.taking.keys.length;
  },
  trustRequires() { return state.taking && state.taking.require ? 1 : 0; },
  trustedKey(name, id, revoked, source) { if (state.taking) state.taking.trusted.push({ name, id, revoked, source }); },
  trustProblem(index, text) { if (state.taking) state.taking.problems.push({ index, text }); },
  trustDone() {
    if (!state.taking) return;
    toPage({ type: FromCore.TRUSTED, keys: state.taking.trusted, problems: state.taking.problems });
    state.taking = null;
  },
  // The host reads the package and its signature before its first wait, so a question that
  // comes while it judges is the next one's, and this one's bytes stay as they were asked about.
  judgePending() {
    state.judged = state.judging;
    state.judging = 0;
    return state.judged ? 1 : 0;
  },
  verdict(stateName, text, code) {
    toPage({ type: FromCore.VERDICT, id: state.judged, state: stateName, text, code, result: resultText(code),
             caption: resultCaption(code) });
  },

  // The port, opened and read here; a relayed one through the page.
  async portOpen(portNumber) {
    inbox = [];
    const entry = ports.entries.get(portNumber);
    let answer = { ok: false, error: 'no port is chosen' };
    if (entry && entry.kind === 'local') {
      if (relay.active) await core.portClose();
      answer = await bridge.open(entry.port, entry.label);
    } else if (entry) {
      if (bridge.port) await bridge.close();
      answer = await relay.ask({ type: FromCore.OPEN, port: entry.key }).then(
        (reply) => ({ ok: Boolean(reply.ok), error: reply.error || '' }),
        (error) => ({ ok: false, error: `${entry.label}: ${describe(error)}` }));
      relay.active = answer.ok;
      relay.lost = '';
    }
    state.portErrorText = answer.ok ? '' : answer.error;
    return answer.ok;
  },
  portError() { return state.portErrorText; },
  async portClose() {
    if (relay.active) {
      relay.active = false;
      await relay.ask({ type: FromCore.CLOSE }).catch(() => {});
    } else {
      await bridge.close();
    }
    inbox = [];
  },
  portRead(capacity) {
    waits.reads += 1;
    waits.suspend();
    if (inbox.length) {
      waits.resume();
      return Promise.resolve(takeInbox(capacity));
    }
    return new Promise((resolve) => {
      const timer = setTimeout(() => { readWaiter = null; waits.emptyReads += 1; waits.resume(); resolve(EMPTY); },
                               READ_WAIT_MS);
      readWaiter = () => { clearTimeout(timer); readWaiter = null; waits.resume(); resolve(takeInbox(capacity)); };
    });
  },
  portDiscard() { inbox = []; },
  async portWrite(bytes, waitMs) {
    waits.writes += 1;
    const start = waits.suspend();
    if (!relay.active) {
      const taken = await bridge.write(bytes, waitMs);
      waits.writingMs += waits.resume() - start;
      state.portLostText = bridge.lost || '';
      return taken;
    }
    // The page measures `waitMs` beside the port and always answers, within its limit.
    try {
      const answer = await relay.ask({ type: FromCore.WRITE, data: bytes, waitMs }, [bytes.buffer]);
      state.portLostText = answer.lost || '';
      return answer.taken || 0;
    } catch (error) {
      state.portLostText = error instanceof NoAnswer ? describe(error) : '';
      return 0;
    }
  },
  portLost() { return state.portLostText; },

  // "Update to the latest firmware": the core checks the catalogue, asks the device who it is,
  // chooses, fetches and checks the release, then stages its run here.
  latestPending() {
    state.answering = state.latest;
    state.latest = null;
    return state.answering ? state.answering.port : 0;
  },
  latestInput(which) {
    const asked = state.answering;
    if (!asked) return EMPTY;
    if (which === LatestInput.ROOT) return asked.root;
    return which === LatestInput.STATE ? asked.state : asked.label;
  },
  latestNow() { return Date.now() / 1000; },
  latestNote(text) { toPage({ type: FromCore.LATEST_NOTE, text }); },
  latestAccepted(kept) { toPage({ type: FromCore.LATEST_STATE, state: kept }); },
  latestRefused(code, cause) {
    const stopped = !state.answering || state.answering.stopped;
    state.answering = null;
    toPage({ type: FromCore.LATEST_REFUSED, code: stopped ? -1 : code, text: resultText(code),
             caption: resultCaption(code), cause });
  },
  latestChosen(name, version, channel, catalogueVersion, installed, bytes, signature) {
    const asked = state.answering;
    state.answering = null;
    if (!asked || asked.stopped) {
      toPage({ type: FromCore.LATEST_REFUSED, code: -1, text: '', caption: '', cause: '' });
      return;
    }
    // The run reads these as the files a person chose, and judges the signature again before begin.
    state.pkg = { name, bytes };
    state.sig = { kind: SignatureKind.READ, path: `${name}.sig`, error: '', bytes: signature };
    state.portNumber = asked.port;
    state.requests.push(Request.UPDATE);
    const copy = bytes.slice();
    toPage({ type: FromCore.LATEST_CHOSEN, name, version, channel, catalogueVersion, installed, bytes: copy },
           [copy.buffer]);
  },
  async fetchListed(path, limit) {
    const name = path.slice(path.lastIndexOf('/') + 1);
    const onProgress = (/** @type {number} */ received, /** @type {number} */ expected, /** @type {number} */ percent) =>
      toPage({ type: FromCore.DOWNLOAD_PROGRESS, name, received, expected, percent });
    state.fetched = await fetchLimited(new URL(path, CATALOGUE), limit, { onProgress });
    return state.fetched.outcome;
  },
  fetchedBytes() { return state.fetched.bytes; },
  fetchedText(which) { return which === FetchedText.WHERE ? CATALOGUE.href : state.fetched.reason; },
};
scope.core = core;

/** @type {import('./tolvane.js').TolvaneModule} */
let module;
/** @param {number} code */
const resultText = (code) => module.UTF8ToString(module._tv_result_text(code));
/** @param {number} code */
const resultCaption = (code) => module.UTF8ToString(module._tv_result_caption(code));

scope.onmessage = (event) => {
  /** @type {PageToCore} */
  const message = event.data;
  switch (message.type) {
    case ToCore.TRUST:
      state.trust = { keys: message.keys, require: message.require };
      break;
    case ToCore.JUDGE:
      // The package and its signature stay for the run that follows if they pass.
      state.pkg = { name: message.name, bytes: new Uint8Array(message.bytes) };
      state.sig = message.signature;
      state.judging = message.id;
      break;
    case ToCore.UPDATE:
      state.portNumber = ports.numbers.get(message.port) || 0;
      state.requests.push(Request.UPDATE);
      break;
    case ToCore.STOP:
      state.requests.push(Request.STOP);
      if (state.answering) state.answering.stopped = true;
      // One not taken yet is dropped: the core never starts on it.
      state.latest = null;
      break;
    case ToCore.LATEST: {
      const port = ports.numbers.get(message.port) || 0;
      const entry = ports.entries.get(port);
      if (!entry) {
        toPage({ type: FromCore.LATEST_REFUSED, code: 1, text: resultText(1), caption: resultCaption(1),
                 cause: 'no port is chosen' });
        break;
      }
      const text = new TextEncoder();
      state.latest = { port, root: message.root, state: text.encode(message.state),
                       label: text.encode(entry.label), stopped: false };
      break;
    }
    case ToCore.DEVICE_LINE:
      ports.simulated = new SimulatedSerialPort(message.line);
      break;
    case ToCore.PORT:
      if (message.kind === 'simulated' && ports.simulated) {
        ports.add(message.key, { kind: 'local', port: /** @type {any} */ (ports.simulated), label: message.label });
      } else if (message.kind === 'relayed') {
        ports.add(message.key, { kind: 'relayed', key: message.key, label: message.label });
      }
      break;
    case ToCore.CHOOSING:
      ports.before = serial ? serial.getPorts() : null;
      break;
    case ToCore.ADOPT:
      ports.adopt(message).then((error) => toPage({ type: FromCore.ADOPTED, key: message.key, ok: !error, error }),
                                (error) => toPage({ type: FromCore.ADOPTED, key: message.key, ok: false,
                                                    error: describe(error) }));
      break;
    case ToCore.BYTES:
      if (relay.active && message.data.length) arrived(message.data);
      break;
    case ToCore.ANSWER: {
      const answer = relay.asks.get(message.id);
      if (answer) answer(message);
      break;
    }
    default:
      break;
  }
};

createTolvane().then((instance) => {
  module = instance;
  toPage({ type: FromCore.READY, version: module.UTF8ToString(module._tv_version()),
           signatureLimit: module._tv_signature_read_limit(), keyLimit: module._tv_key_read_limit(),
           serialInWorker: serial !== null });
  // Runs for as long as the page is open; every wait inside it yields to this worker's events.
  module.ccall('tv_core_run', null, [], [], { async: true });
}, (error) => toPage({ type: FromCore.FAILED, error: describe(error) }));
