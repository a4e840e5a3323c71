// The simulated device: tolvane-simdev's device model and line pacing, in a worker of its own
// so its pace holds when the tab is hidden. It speaks to the page's SimulatedSerialPort:
// bytes in ('write'), reply bytes out ('data') at the pace of the rate the port was opened
// with, and 'lost' when the device leaves the line (a restart, or gone for good).
'use strict';

importScripts('tolvane.js');

const RESTART_FLUSH_MS = 20;  // as tolvane-simdev: the last reply leaves before the line drops

let module = null;
let variant = 0;        // the device's, as the page last set it up
let open = false;
let opens = 0;          // the page's requests to open the port, since the device was set up
let vanished = false;
let unavailableUntil = 0;
let timer = null;
const queued = [];  // messages that came before the module was ready

// One clock with the page: the line starts carrying a frame when the page writes it.
const nowUs = () => (performance.timeOrigin + performance.now()) * 1000;

function withBytes(bytes, use) {
  const pointer = module._malloc(Math.max(bytes.length, 1));
  module.HEAPU8.set(bytes, pointer);
  try {
    return use(pointer);
  } finally {
    module._free(pointer);
  }
}

function reset(newVariant, fault) {
  variant = newVariant;
  const name = new TextEncoder().encode(`${fault}\0`);
  withBytes(name, (pointer) => module._tv_sim_reset(variant, pointer, 0));
  open = false;
  opens = 0;
  vanished = false;
  unavailableUntil = 0;
  schedule();
}

function deliverDue(now) {
  const count = module._tv_sim_take_due(now);
  if (count > 0) {
    const pointer = module._tv_sim_due();
    postMessage({ type: 'data', bytes: module.HEAPU8.slice(pointer, pointer + count) });
  }
}

function leave(returnAfterMs) {
  open = false;
  module._tv_sim_clear_line();
  schedule();
  if (returnAfterMs > 0) unavailableUntil = performance.now() + returnAfterMs;
  else vanished = true;
  postMessage({ type: 'lost' });
}

// Wakes when the next reply has come off the line whole, and hands it over in one piece. A
// timer may fire a little early: the rest is waited out on a message channel, which a browser
// does not hold back as it does a chain of short timers (4 ms each after the fifth).
const recheck = new MessageChannel();
recheck.port1.onmessage = (event) => wake(event.data);
let wakeAt = null;     // performance.now() when the next reply is due
let generation = 0;    // bumped by every schedule(), so an older wake-up finds nothing to do

function schedule() {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  wakeAt = null;
  const current = ++generation;
  if (!open) return;
  const hint = module._tv_sim_wait_hint(nowUs());
  if (hint < 0) return;
  wakeAt = performance.now() + hint / 1000;
  timer = setTimeout(() => { timer = null; wake(current); }, hint / 1000);
}

function wake(current) {
  if (current !== generation || !open) return;
  if (performance.now() < wakeAt) {
    recheck.port2.postMessage(current);
    return;
  }
  deliverDue(nowUs());
  schedule();
}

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
    deliverDue(Number.MAX_SAFE_INTEGER);
    open = false;
    const restartMs = module._tv_sim_restart_ms();
    setTimeout(() => leave(restartMs), RESTART_FLUSH_MS);
    return;
  }
  deliverDue(nowUs());
  schedule();
}

function handle(message) {
  switch (message.type) {
    case 'reset':
      reset(message.variant, message.fault);
      break;
    case 'open': {
      opens += 1;
      let error = '';
      if (module._tv_sim_busy()) error = 'busy';
      else if (vanished || performance.now() < unavailableUntil) error = 'absent';
      if (!error) {
        module._tv_sim_set_baud(message.baudRate);
        open = true;
      }
      postMessage({ type: 'opened', id: message.id, error });
      break;
    }
    case 'close':
      open = false;
      module._tv_sim_clear_line();
      schedule();
      postMessage({ type: 'closed', id: message.id });
      break;
    case 'write':
      receive(message.bytes, message.writtenAtUs);
      break;
    case 'report': {
      const stats = `opens=${opens} ${module.UTF8ToString(module._tv_sim_stats())}`;
      let flash = '';
      if (message.package) {
        flash = withBytes(message.package, (pointer) =>
          module.UTF8ToString(module._tv_sim_compare(pointer, message.package.length, variant)));
      }
      postMessage({ type: 'report', id: message.id, stats, flash });
      break;
    }
    default:
      break;
  }
}

self.onmessage = (event) => {
  if (module) handle(event.data);
  else queued.push(event.data);
};

createTolvane().then((instance) => {
  module = instance;
  for (const message of queued.splice(0)) handle(message);
});
