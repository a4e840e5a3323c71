// @ts-check
// The simulated device: tolvane-simdev's device model and line pacing, in a worker of its own
// so its pace holds when the tab is hidden. It speaks to the SimulatedSerialPort in the core
// worker over a line of their own (a MessagePort the page hands both ends of): bytes in
// (WRITE), reply bytes out (DATA) at the pace of the rate the port was opened with, and LOST
// when the device leaves the line (a restart, or gone for good). The page sets the device up
// (RESET) and asks for its report (REPORT).
import createTolvane from './tolvane.js';
import { FromDevice, OnLine, PIECES, ToDevice } from './messages.js';

/** @typedef {import('./messages.js').PageToDevice} PageToDevice */
/** @typedef {import('./messages.js').PortToDevice} PortToDevice */
/** @type {DedicatedWorkerGlobalScope} */
const scope = /** @type {any} */ (self);

const RESTART_FLUSH_MS = 20;  // as tolvane-simdev: the last reply leaves before the line drops

/** @type {import('./tolvane.js').TolvaneModule} */
let module;
/** @type {MessagePort | null} */
let line = null;        // the simulated port's end is in the core worker
let pieces = 'whole';   // how the port hands the replies to its reader
let variant = 0;        // the device's, as the page last set it up
let open = false;
let opens = 0;          // the page's requests to open the port, since the device was set up
let vanished = false;
let unavailableUntil = 0;
/** @type {{ message: PageToDevice | PortToDevice, fromLine: boolean }[]} */
const queued = [];  // messages that came before the module was ready

// One clock with the page: the line starts carrying a frame when the page writes it.
const nowUs = () => (performance.timeOrigin + performance.now()) * 1000;

/**
 * @template T
 * @param {Uint8Array} bytes
 * @param {(pointer: number) => T} use
 * @returns {T}
 */
function withBytes(bytes, use) {
  const pointer = module._malloc(Math.max(bytes.length, 1));
  module.HEAPU8.set(bytes, pointer);
  try {
    return use(pointer);
  } finally {
    module._free(pointer);
  }
}

/**
 * @param {number} newVariant
 * @param {string} fault
 * @param {string} newPieces
 */
function reset(newVariant, fault, newPieces) {
  variant = newVariant;
  pieces = PIECES.includes(newPieces) ? newPieces : 'whole';
  const name = new TextEncoder().encode(`${fault}\0`);
  withBytes(name, (pointer) => module._tv_sim_reset(variant, pointer, 0));
  open = false;
  opens = 0;
  vanished = false;
  unavailableUntil = 0;
}

/** @param {import('./messages.js').DeviceToPort} message */
function toPort(message, transfer = []) {
  if (line) line.postMessage(message, transfer);
}

// Every reply the line holds, each with the moment its last byte comes off the line: the
// port at the far end hands it to its reader then, so the line's pace is kept where the bytes
// arrive, and the message between the two workers travels while the line carries the reply.
/** @param {boolean} [atOnce] the whole line now (a device that restarts flushes it first) */
function sendQueued(atOnce = false) {
  for (let hint = module._tv_sim_wait_hint(nowUs()); hint >= 0; hint = module._tv_sim_wait_hint(nowUs())) {
    const end = nowUs() + hint;
    const count = module._tv_sim_take_due(atOnce ? Number.MAX_SAFE_INTEGER : end);
    if (count <= 0) break;
    const pointer = module._tv_sim_due();
    const bytes = module.HEAPU8.slice(pointer, pointer + count);
    toPort({ type: OnLine.DATA, bytes, dueAtUs: atOnce ? nowUs() : end }, [bytes.buffer]);
  }
}

/** @param {number} returnAfterMs */
function leave(returnAfterMs) {
  open = false;
  module._tv_sim_clear_line();
  if (returnAfterMs > 0) unavailableUntil = performance.now() + returnAfterMs;
  else vanished = true;
  toPort({ type: OnLine.LOST });
}

/**
 * @param {Uint8Array} bytes
 * @param {number} writtenAtUs
 */
function receive(bytes, writtenAtUs) {
  if (!open) return;
  const at = Math.min(writtenAtUs, nowUs());
  const gone = withBytes(bytes, (pointer) => module._tv_sim_receive(pointer, bytes.length, at));
  if (gone) {
    leave(0);
    return;
  }
  if (module._tv_sim_take_restart()) {
    // The refusal leaves at once, then the device restarts and its port is gone a while.
    sendQueued(true);
    open = false;
    const restartMs = module._tv_sim_restart_ms();
    setTimeout(() => leave(restartMs), RESTART_FLUSH_MS);
    return;
  }
  sendQueued();
}

/** @param {PortToDevice} message */
function onLine(message) {
  switch (message.type) {
    case OnLine.OPEN: {
      opens += 1;
      let error = '';
      if (module._tv_sim_busy()) error = 'busy';
      else if (vanished || performance.now() < unavailableUntil) error = 'absent';
      if (!error) {
        module._tv_sim_set_baud(message.baudRate);
        open = true;
      }
      toPort({ type: OnLine.OPENED, id: message.id, error, pieces });
      break;
    }
    case OnLine.CLOSE:
      open = false;
      module._tv_sim_clear_line();
      toPort({ type: OnLine.CLOSED, id: message.id });
      break;
    case OnLine.WRITE:
      receive(message.bytes, message.writtenAtUs);
      break;
    default:
      break;
  }
}

/** @param {PageToDevice} message */
function fromPage(message) {
  switch (message.type) {
    case ToDevice.RESET:
      reset(message.variant, message.fault, message.pieces);
      break;
    case ToDevice.REPORT: {
      const stats = `opens=${opens} ${module.UTF8ToString(module._tv_sim_stats())}`;
      let flash = '';
      const bytes = message.package;
      if (bytes) {
        flash = withBytes(bytes, (pointer) =>
          module.UTF8ToString(module._tv_sim_compare(pointer, bytes.length, variant)));
      }
      scope.postMessage({ type: FromDevice.REPORT, id: message.id, stats, flash });
      break;
    }
    default:
      break;
  }
}

/**
 * @param {PageToDevice | PortToDevice} message
 * @param {boolean} fromLine
 */
function take(message, fromLine) {
  if (!module) queued.push({ message, fromLine });
  else if (fromLine) onLine(/** @type {PortToDevice} */ (message));
  else fromPage(/** @type {PageToDevice} */ (message));
}

scope.onmessage = (event) => {
  /** @type {PageToDevice} */
  const message = event.data;
  if (message.type === ToDevice.LINE) {
    line = message.line;
    line.onmessage = (lineEvent) => take(lineEvent.data, true);
    return;
  }
  take(message, false);
};

createTolvane().then((instance) => {
  module = instance;
  for (const { message, fromLine } of queued.splice(0)) take(message, fromLine);
  scope.postMessage({ type: FromDevice.READY });
}, (error) => scope.postMessage({ type: FromDevice.FAILED, error: String(error && error.message || error) }));
