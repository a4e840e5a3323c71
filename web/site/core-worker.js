// The update worker of the page, in a dedicated worker of its own: browsers slow the timers of
// a hidden tab's page to once a second or less, but not a dedicated worker's, so the worker's
// 1000 ms reply time-out, its pauses and its reopen tries keep their length when the tab is in
// the background. The port itself stays with the page (a port the person chose there cannot
// be handed to a worker); the page relays bytes and answers open, close and write.
'use strict';

importScripts('tolvane.js');

const READ_WAIT_MS = 5;  // the serial channel's longest wait for a first byte

const EMPTY = new Uint8Array(0);
// The texts the host reads by number (web/core/page_host.cpp numbers them alike).
const TEXT_SIGNATURE_PATH = 0;
const TEXT_SIGNATURE_ERROR = 1;
const TEXT_KEY_SOURCE = 2;

const core = {
  requests: [],        // the page's Update (1) and Stop (0), oldest first
  portNumber: 0,       // the port the page chose for the next run (0: none)
  pkg: null,           // { name, bytes } of the chosen package
  sig: null,           // { kind (0 absent, 1 unreadable, 2 read), path, error, bytes } handed with it
  trust: null,         // the page's keys and "Require a signature", not yet taken: { keys, require }
  taking: null,        // the trust being taken, and what the host made of it
  judging: 0,          // the page's question about the package's signature, by number (0: none)
  judged: 0,           // the question the host is answering
  inbox: [],           // byte chunks the port delivered and the worker has not read
  readWaiter: null,
  asks: new Map(),
  nextAsk: 1,
  portErrorText: '',
  portLostText: '',    // why the port went away, from the last write's answer

  // Called by the worker between its passes.
  takeRequest() { return this.requests.length ? this.requests.shift() : -1; },
  selectedPort() { return this.portNumber; },
  packageName() { return this.pkg ? this.pkg.name : ''; },
  packageSize() { return this.pkg ? this.pkg.bytes.length : -1; },
  packageBytes() { return this.pkg.bytes; },
  progress(position, offset, size) { postMessage({ type: 'progress', position, offset, size }); },
  done(code, cause, judged, signature) {
    postMessage({ type: 'done', code, text: resultText(code), caption: resultCaption(code), cause,
                  judged: judged !== 0, signature });
  },

  // The signature and the trust, as the host reads them.
  text(which, index) {
    if (which === TEXT_SIGNATURE_PATH) return this.sig ? this.sig.path : '';
    if (which === TEXT_SIGNATURE_ERROR) return this.sig ? this.sig.error : '';
    if (which === TEXT_KEY_SOURCE) return this.taking.keys[index].source;
    return '';
  },
  bytes(index) {
    if (index < 0) return this.sig && this.sig.bytes ? this.sig.bytes : EMPTY;
    return this.taking.keys[index].bytes;
  },
  signatureKind() { return this.sig ? this.sig.kind : 0; },
  // The host waits while it takes the keys (their ids are digests): a newer trust that comes
  // meanwhile waits for the next pass instead of changing the one being read.
  trustPending() {
    if (!this.trust) return -1;
    this.taking = { keys: this.trust.keys, require: this.trust.require, trusted: [], problems: [] };
    this.trust = null;
    return this.taking.keys.length;
  },
  trustRequires() { return this.taking.require ? 1 : 0; },
  trustedKey(name, id, revoked, source) { this.taking.trusted.push({ name, id, revoked, source }); },
  trustProblem(index, text) { this.taking.problems.push({ index, text }); },
  trustDone() {
    postMessage({ type: 'trusted', keys: this.taking.trusted, problems: this.taking.problems });
    this.taking = null;
  },
  // The host reads the package and its signature before its first wait, so a question that
  // comes while it judges is the next one's, and this one's bytes stay as they were asked about.
  judgePending() {
    this.judged = this.judging;
    this.judging = 0;
    return this.judged ? 1 : 0;
  },
  verdict(state, text, code) {
    postMessage({ type: 'verdict', id: this.judged, state, text, code, result: resultText(code),
                  caption: resultCaption(code) });
  },

  // The port, through the page, which answers every question.
  ask(message, transfer) {
    const id = this.nextAsk++;
    return new Promise((resolve) => {
      this.asks.set(id, resolve);
      postMessage({ ...message, id }, transfer || []);
    });
  },
  async portOpen(portNumber) {
    this.inbox = [];
    const answer = await this.ask({ type: 'open', port: portNumber });
    this.portErrorText = answer.ok ? '' : answer.error;
    return answer.ok;
  },
  portError() { return this.portErrorText; },
  async portClose() {
    await this.ask({ type: 'close' });
    this.inbox = [];
  },
  portRead(capacity) {
    if (this.inbox.length) return Promise.resolve(this.takeInbox(capacity));
    return new Promise((resolve) => {
      const timer = setTimeout(() => { this.readWaiter = null; resolve(new Uint8Array(0)); }, READ_WAIT_MS);
      this.readWaiter = () => { clearTimeout(timer); this.readWaiter = null; resolve(this.takeInbox(capacity)); };
    });
  },
  takeInbox(capacity) {
    const first = this.inbox[0];
    if (first.length <= capacity) {
      this.inbox.shift();
      return first;
    }
    this.inbox[0] = first.subarray(capacity);
    return first.subarray(0, capacity);
  },
  portDiscard() { this.inbox = []; },
  // The page measures `waitMs` beside the port and always answers.
  async portWrite(bytes, waitMs) {
    const answer = await this.ask({ type: 'write', data: bytes, waitMs }, [bytes.buffer]);
    this.portLostText = answer.lost || '';
    return answer.taken;
  },
  portLost() { return this.portLostText; },
};
self.core = core;

let module = null;
const resultText = (code) => module.UTF8ToString(module._tv_result_text(code));
const resultCaption = (code) => module.UTF8ToString(module._tv_result_caption(code));

self.onmessage = (event) => {
  const message = event.data;
  switch (message.type) {
    case 'trust':
      core.trust = { keys: message.keys, require: message.require };
      break;
    case 'judge':
      // The package and its signature stay for the run that follows if they pass.
      core.pkg = { name: message.name, bytes: new Uint8Array(message.bytes) };
      core.sig = message.signature;
      core.judging = message.id;
      break;
    case 'update':
      core.portNumber = message.port;
      core.requests.push(1);
      break;
    case 'stop':
      core.requests.push(0);
      break;
    case 'bytes':
      if (message.data.length) {
        core.inbox.push(message.data);
        if (core.readWaiter) core.readWaiter();
      }
      break;
    case 'answer': {
      const answer = core.asks.get(message.id);
      if (answer) {
        core.asks.delete(message.id);
        answer(message);
      }
      break;
    }
    default:
      break;
  }
};

createTolvane().then((instance) => {
  module = instance;
  postMessage({ type: 'ready', version: module.UTF8ToString(module._tv_version()),
                signatureLimit: module._tv_signature_read_limit(), keyLimit: module._tv_key_read_limit() });
  // Runs for as long as the page is open; every wait inside it yields to this worker's events.
  module.ccall('tv_core_run', null, [], [], { async: true });
}, (error) => postMessage({ type: 'failed', error: String(error) }));
