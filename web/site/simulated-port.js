// @ts-check
// A simulated Quarnel device behind Web Serial's SerialPort interface (open, close, readable,
// writable, getInfo), so the worker drives it exactly as it drives a real port. The device's
// model runs in a worker of its own (sim-worker.js), at the far end of `line`, a MessagePort
// between the two workers: no byte passes through the page. The device answers at the pace of
// the rate given to open(), and says at each open how its replies reach the reader, as a real
// driver might hand them over: as they come off the line, one byte at a time, each delivery
// cut in half, or gathered over 40 ms into one chunk (several frames at once when more than
// one is on its way).
import { OnLine } from './messages.js';

const BATCH_MS = 40;
// Sleeps the rest of a millisecond without a timer: only a cross-origin isolated worker may.
const MIN_OVERSHOOT_MS = 0.02;
const MAX_OVERSHOOT_MS = 0.6;
const OVERSHOOT_STEP_MS = 0.02;
const SLEEPER = globalThis.crossOriginIsolated && typeof SharedArrayBuffer === 'function' &&
  typeof WorkerGlobalScope === 'function' ? new Int32Array(new SharedArrayBuffer(4)) : null;

/** @typedef {import('./messages.js').DeviceToPort} DeviceToPort */

/**
 * What keeping the line's pace has cost in this worker: the replies handed over, how late, the
 * timers set for them, the sleeps and the time asleep and awake in them. The page benchmark
 * reads it (bench/web_update_bench.mjs).
 */
export const lineStats = { replies: 0, lateMs: 0, timers: 0, sleeps: 0, sleptMs: 0, awakeMs: 0 };

export class SimulatedSerialPort extends EventTarget {
  /** @type {MessagePort} */
  #line;
  /** @type {Map<number, (answer: DeviceToPort) => void>} */
  #asks = new Map();
  #nextAsk = 1;
  #pieces = 'whole';
  #isOpen = false;
  /** @type {ReadableStream<Uint8Array> | null} */
  #readable = null;
  /** @type {WritableStream<Uint8Array> | null} */
  #writable = null;
  /** @type {ReadableStreamDefaultController<Uint8Array> | null} */
  #readController = null;
  /** @type {WritableStreamDefaultController | null} */
  #writeController = null;
  /** @type {Uint8Array[]} */
  #batch = [];
  /** @type {any} */
  #batchTimer = null;
  /** @type {{ at: number, bytes: Uint8Array | null }[]} replies on the line (null: the device left), by time */
  #onLine = [];
  /** @type {any} */
  #lineTimer = null;
  #lineGeneration = 0;
  #overshoot = 0.3;    // how long a sleep overshoots, learnt as the port sleeps
  /** @type {MessageChannel | null} made when first needed, closed with the port */
  #recheck = null;

  /** @param {MessagePort} line */
  constructor(line) {
    super();
    this.#line = line;
    line.onmessage = (event) => this.#onDevice(event.data);
  }

  get readable() { return this.#readable; }
  get writable() { return this.#writable; }
  get connected() { return true; }
  /** A simulated device has no USB identity. */
  getInfo() { return {}; }

  /** @param {{ baudRate: number }} options */
  async open(options) {
    if (this.#isOpen) throw new DOMException('The port is already open.', 'InvalidStateError');
    const baudRate = options && options.baudRate;
    if (!Number.isInteger(baudRate) || baudRate <= 0) {
      throw new TypeError('Failed to execute \'open\' on \'SerialPort\': Requested baud rate must be greater than zero.');
    }
    const answer = await this.#ask({ type: OnLine.OPEN, baudRate });
    if (answer.type !== OnLine.OPENED || answer.error) {
      throw new DOMException('Failed to open serial port.', 'NetworkError');
    }
    this.#pieces = answer.pieces;
    this.#isOpen = true;
    this.#readable = new ReadableStream({
      start: (controller) => { this.#readController = controller; },
      cancel: () => { this.#readController = null; },
    });
    this.#writable = new WritableStream({
      start: (controller) => { this.#writeController = controller; },
      // Taken at once, as an operating system's transmit buffer takes it; the device
      // receives it at the line's pace.
      write: (chunk) => {
        if (!this.#isOpen) throw new DOMException('The device has been lost.', 'NetworkError');
        const writtenAtUs = (performance.timeOrigin + performance.now()) * 1000;
        const bytes = new Uint8Array(chunk);
        this.#line.postMessage({ type: OnLine.WRITE, bytes, writtenAtUs }, [bytes.buffer]);
      },
    });
  }

  async close() {
    if (!this.#isOpen) throw new DOMException('The port is already closed.', 'InvalidStateError');
    if ((this.#readable && this.#readable.locked) || (this.#writable && this.#writable.locked)) {
      throw new TypeError('Cannot close a port while its streams are locked.');
    }
    await this.#ask({ type: OnLine.CLOSE });
    this.#isOpen = false;
    this.#readable = null;
    this.#writable = null;
    this.#readController = null;
    this.#writeController = null;
    this.#dropBatch();
    this.#clearLine();
  }

  /**
   * @param {{ type: 'open', baudRate: number } | { type: 'close' }} message
   * @returns {Promise<DeviceToPort>}
   */
  #ask(message) {
    const id = this.#nextAsk++;
    return new Promise((resolve) => {
      this.#asks.set(id, resolve);
      this.#line.postMessage({ ...message, id });
    });
  }

  /** @param {DeviceToPort} message */
  #onDevice(message) {
    switch (message.type) {
      case OnLine.DATA:
        this.#carry(message.bytes, message.dueAtUs / 1000 - performance.timeOrigin);
        break;
      case OnLine.LOST:
        // After what the line still carries.
        this.#carry(null, this.#onLine.length ? this.#onLine[this.#onLine.length - 1].at : 0);
        break;
      case OnLine.OPENED:
      case OnLine.CLOSED: {
        const answer = this.#asks.get(message.id);
        this.#asks.delete(message.id);
        if (answer) answer(message);
        break;
      }
      default:
        break;
    }
  }

  // The line's pace, kept here where the bytes arrive: each reply reaches the reader when its
  // last byte is off the line. A timer wakes the port within a millisecond of that moment
  // (a browser's timers count whole milliseconds); the rest is slept out with Atomics.wait
  // where the site is cross-origin isolated (it sends COOP and COEP), else waited out on a
  // message channel, which a browser does not hold back as it does a chain of short timers
  // but which keeps the thread busy.
  /**
   * @param {Uint8Array | null} bytes
   * @param {number} at performance.now() of this thread
   */
  #carry(bytes, at) {
    this.#onLine.push({ at, bytes });
    if (this.#onLine.length === 1) this.#wakeAt(this.#lineGeneration);
  }

  /** @param {number} generation */
  #wakeAt(generation) {
    if (!this.#onLine.length) return;
    const wait = this.#onLine[0].at - performance.now();
    if (wait <= 0) this.#arrive(generation);
    else if (wait >= 1) {
      lineStats.timers += 1;
      this.#lineTimer = setTimeout(() => this.#arrive(generation), Math.floor(wait));
    }
    else if (SLEEPER) {
      // A sleep overshoots by a few tenths of a millisecond, by how much varies: it ends that
      // much early (the overshoot it keeps under nine times in ten), and the rest is waited
      // out awake.
      const at = this.#onLine[0].at;
      const sleep = wait - this.#overshoot;
      const start = performance.now();
      if (sleep > 0) {
        Atomics.wait(SLEEPER, 0, 0, sleep);
        const late = performance.now() - start - sleep;
        this.#overshoot = Math.min(MAX_OVERSHOOT_MS, Math.max(MIN_OVERSHOOT_MS,
          this.#overshoot + (late > this.#overshoot ? OVERSHOOT_STEP_MS : -OVERSHOOT_STEP_MS / 9)));
      }
      const awake = performance.now();
      while (performance.now() < at) { /* the last fraction of a millisecond */ }
      lineStats.sleeps += 1;
      lineStats.sleptMs += awake - start;
      lineStats.awakeMs += performance.now() - awake;
      this.#arrive(generation);
    } else {
      if (!this.#recheck) {
        this.#recheck = new MessageChannel();
        this.#recheck.port1.onmessage = (event) => this.#arrive(event.data);
      }
      this.#recheck.port2.postMessage(generation);
    }
  }

  /** @param {number} generation */
  #arrive(generation) {
    if (generation !== this.#lineGeneration) return;
    this.#lineTimer = null;
    const now = performance.now();
    while (this.#onLine.length && this.#onLine[0].at <= now) {
      const { bytes, at } = /** @type {{ at: number, bytes: Uint8Array | null }} */ (this.#onLine.shift());
      lineStats.replies += 1;
      lineStats.lateMs += now - at;
      if (bytes) this.#deliver(bytes);
      else this.#leave();
    }
    this.#wakeAt(generation);
  }

  #clearLine() {
    if (this.#lineTimer !== null) clearTimeout(this.#lineTimer);
    this.#lineTimer = null;
    this.#onLine = [];
    this.#lineGeneration += 1;
    if (this.#recheck) {
      this.#recheck.port1.close();
      this.#recheck = null;
    }
  }

  // The device left the line: the reader errs as Web Serial's does when a device is
  // unplugged, and the port must be closed before it is opened again.
  #leave() {
    this.#dropBatch();
    const lost = new DOMException('The device has been lost.', 'NetworkError');
    if (this.#readController) this.#readController.error(lost);
    if (this.#writeController) this.#writeController.error(lost);
    this.#readController = null;
    this.#writeController = null;
    this.dispatchEvent(new Event('disconnect'));
  }

  /** @param {Uint8Array} bytes */
  #deliver(bytes) {
    const controller = this.#readController;
    if (!controller) return;
    switch (this.#pieces) {
      case 'bytes':
        for (const byte of bytes) controller.enqueue(Uint8Array.of(byte));
        break;
      case 'halves': {
        const half = Math.max(1, bytes.length >> 1);
        controller.enqueue(bytes.slice(0, half));
        if (bytes.length > half) controller.enqueue(bytes.slice(half));
        break;
      }
      case 'batched':
        this.#batch.push(bytes);
        if (this.#batchTimer === null) this.#batchTimer = setTimeout(() => this.#flushBatch(), BATCH_MS);
        break;
      default:
        controller.enqueue(bytes);
    }
  }

  #flushBatch() {
    this.#batchTimer = null;
    const parts = this.#batch.splice(0);
    if (!this.#readController || !parts.length) return;
    const joined = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
    let at = 0;
    for (const part of parts) {
      joined.set(part, at);
      at += part.length;
    }
    this.#readController.enqueue(joined);
  }

  #dropBatch() {
    if (this.#batchTimer !== null) clearTimeout(this.#batchTimer);
    this.#batchTimer = null;
    this.#batch = [];
  }
}
