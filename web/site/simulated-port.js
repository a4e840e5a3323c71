// A simulated Quarnel device behind Web Serial's SerialPort interface (open, close, readable,
// writable, getInfo), so the page drives it exactly as it drives a real port. The device's
// model runs in its own worker (sim-worker.js) and answers at the pace of the rate given to
// open(). `pieces` chooses how the replies are handed to the reader, as a real driver might:
// as they come off the line, one byte at a time, each delivery cut in half, or gathered over
// 40 ms into one chunk (several frames at once when more than one is on its way).
const SIMULATED_VARIANT = 0x01;
const BATCH_MS = 40;

export class SimulatedSerialPort extends EventTarget {
  #worker = new Worker('sim-worker.js');
  #asks = new Map();
  #nextAsk = 1;
  #pieces = 'whole';
  #isOpen = false;
  #readable = null;
  #writable = null;
  #readController = null;
  #writeController = null;
  #batch = [];
  #batchTimer = null;

  constructor() {
    super();
    this.#worker.onmessage = (event) => this.#onDevice(event.data);
  }

  // A fresh device (flash erased) with this fault; the reply pieces as chosen.
  configure(fault, pieces) {
    this.#pieces = pieces;
    this.#worker.postMessage({ type: 'reset', variant: SIMULATED_VARIANT, fault });
  }

  get readable() { return this.#readable; }
  get writable() { return this.#writable; }
  // A simulated device has no USB identity.
  getInfo() { return {}; }

  async open(options) {
    if (this.#isOpen) throw new DOMException('The port is already open.', 'InvalidStateError');
    const baudRate = options && options.baudRate;
    if (!Number.isInteger(baudRate) || baudRate <= 0) {
      throw new TypeError('Failed to execute \'open\' on \'SerialPort\': Requested baud rate must be greater than zero.');
    }
    const answer = await this.#ask({ type: 'open', baudRate });
    if (answer.error) throw new DOMException('Failed to open serial port.', 'NetworkError');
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
        this.#worker.postMessage({ type: 'write', bytes: new Uint8Array(chunk), writtenAtUs });
      },
    });
  }

  async close() {
    if (!this.#isOpen) throw new DOMException('The port is already closed.', 'InvalidStateError');
    if ((this.#readable && this.#readable.locked) || (this.#writable && this.#writable.locked)) {
      throw new TypeError('Cannot close a port while its streams are locked.');
    }
    await this.#ask({ type: 'close' });
    this.#isOpen = false;
    this.#readable = null;
    this.#writable = null;
    this.#readController = null;
    this.#writeController = null;
    this.#dropBatch();
  }

  // What the device has seen, and how its flash compares with a package sent to it.
  report(packageBytes) {
    return this.#ask({ type: 'report', package: packageBytes });
  }

  #ask(message) {
    const id = this.#nextAsk++;
    return new Promise((resolve) => {
      this.#asks.set(id, resolve);
      this.#worker.postMessage({ ...message, id });
    });
  }

  #onDevice(message) {
    if (message.type === 'data') {
      this.#deliver(message.bytes);
    } else if (message.type === 'lost') {
      // The device left the line: the reader errs as Web Serial's does when a device is
      // unplugged, and the port must be closed before it is opened again.
      this.#dropBatch();
      const lost = new DOMException('The device has been lost.', 'NetworkError');
      if (this.#readController) this.#readController.error(lost);
      if (this.#writeController) this.#writeController.error(lost);
      this.#readController = null;
      this.#writeController = null;
      this.dispatchEvent(new Event('disconnect'));
    } else if (message.id !== undefined) {
      const answer = this.#asks.get(message.id);
      this.#asks.delete(message.id);
      if (answer) answer(message);
    }
  }

  #deliver(bytes) {
    if (!this.#readController) return;
    switch (this.#pieces) {
      case 'bytes':
        for (const byte of bytes) this.#readController.enqueue(Uint8Array.of(byte));
        break;
      case 'halves': {
        const half = Math.max(1, bytes.length >> 1);
        this.#readController.enqueue(bytes.slice(0, half));
        if (bytes.length > half) this.#readController.enqueue(bytes.slice(half));
        break;
      }
      case 'batched':
        this.#batch.push(bytes);
        if (this.#batchTimer === null) this.#batchTimer = setTimeout(() => this.#flushBatch(), BATCH_MS);
        break;
      default:
        this.#readController.enqueue(bytes);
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
