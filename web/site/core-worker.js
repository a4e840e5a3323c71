// The update worker of the page, in a dedicated worker of its own: browsers slow the timers of
// a hidden tab's page to once a second or less, but not a dedicated worker's, so the worker's
// 1000 ms reply time-out, its pauses and its reopen tries keep their length when the tab is in
// the background. The port itself stays with the page (a port the person chose there cannot
// be handed to a worker); the page relays bytes and answers open, close and write.
'use strict';

importScripts('tolvane.js');

const READ_WAIT_MS = 5;  // the serial channel's longest wait for a first byte

const core = {
  requests: [],        // the page's Update (1) and Stop (0), oldest first
  portNumber: 0,       // the port the page chose for the next run (0: none)
  pkg: null,           // { name, bytes } of the chosen package
  inbox: [],           // byte chunks the port delivered and the worker has not read
  readWaiter: null,
  asks: new Map(),
  nextAsk: 1,
  portErrorText: '',

  // Called by the worker between its passes.
  takeRequest() { return this.requests.length ? this.requests.shift() : -1; },
  selectedPort() { return this.portNumber; },
  packageName() { return this.pkg ? this.pkg.name : ''; },
  packageSize() { return this.pkg ? this.pkg.bytes.length : -1; },
  packageBytes() { return this.pkg.bytes; },
  progress(position, offset, size) { postMessage({ type: 'progress', position, offset, size }); },
  done(code, cause) {
    postMessage({ type: 'done', code, text: resultText(code), caption: resultCaption(code), cause });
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
    return answer.taken;
  },
};
self.core = core;

let module = null;
const resultText = (code) => module.UTF8ToString(module._tv_result_text(code));
const resultCaption = (code) => module.UTF8ToString(module._tv_result_caption(code));

self.onmessage = (event) => {
  const message = event.data;
  switch (message.type) {
    case 'update':
      core.portNumber = message.port;
      core.pkg = { name: message.name, bytes: new Uint8Array(message.bytes) };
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
  postMessage({ type: 'ready', version: module.UTF8ToString(module._tv_version()) });
  // Runs for as long as the page is open; every wait inside it yields to this worker's events.
  module.ccall('tv_core_run', null, [], [], { async: true });
}, (error) => postMessage({ type: 'failed', error: String(error) }));
