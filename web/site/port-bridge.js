// @ts-check
// One open serial port and the update worker's open, close and write on it, over Web Serial's
// SerialPort interface (a real port and the simulated device alike). The core worker holds it
// beside the worker; only a browser without Web Serial in workers keeps it in the page and
// relays what it reads (app.js). Every byte read goes to `onBytes` as it comes.
export const BAUD_RATE = 921600;     // the line settings every Quarnel device uses
const BUFFER_SIZE = 16384;           // more than a whole data frame, in both directions

/**
 * @typedef {{ port: SerialPort, label: string,
 *             reader: ReadableStreamDefaultReader<Uint8Array> | null,
 *             writer: WritableStreamDefaultWriter<Uint8Array> | null,
 *             reading: Promise<void> | null, lost: string | null }} ActivePort
 */

export class PortBridge {
  /** @type {(bytes: Uint8Array) => void} */
  #onBytes;
  /** @type {ActivePort | null} */
  #active = null;
  /** @type {{ setTimeout: (f: () => void, ms: number) => any, clearTimeout: (t: any) => void }} */
  #clock;

  /**
   * @param {(bytes: Uint8Array) => void} onBytes
   * @param {{ setTimeout: (f: () => void, ms: number) => any, clearTimeout: (t: any) => void }} [clock]
   */
  constructor(onBytes, clock = globalThis) {
    this.#onBytes = onBytes;
    this.#clock = clock;
  }

  /** The open port, or null. */
  get port() { return this.#active ? this.#active.port : null; }

  /** Why the open port went away (unplugged, restarting), or null while it is there. */
  get lost() { return this.#active ? this.#active.lost : null; }

  /**
   * Opens `port` at the line's settings, closing the one open before.
   * @param {SerialPort} port
   * @param {string} label how the port is named in what the person reads
   * @returns {Promise<{ ok: boolean, error: string }>}
   */
  async open(port, label) {
    if (this.#active) await this.close();
    try {
      await port.open({ baudRate: BAUD_RATE, dataBits: 8, parity: 'none', stopBits: 1,
                        flowControl: 'none', bufferSize: BUFFER_SIZE });
    } catch (error) {
      return { ok: false, error: `${label}: ${openFailure(error)}` };
    }
    /** @type {ActivePort} */
    const active = { port, label, reader: null, writer: null, reading: null, lost: null };
    try {
      if (!port.writable || !port.readable) throw new Error('the port opened without its streams');
      active.writer = port.writable.getWriter();
      active.reader = port.readable.getReader();
    } catch (error) {
      if (active.writer) active.writer.releaseLock();
      await port.close().catch(() => {});
      return { ok: false, error: `${label}: ${describe(error)}` };
    }
    active.reading = this.#readLoop(active, active.reader);
    this.#active = active;
    return { ok: true, error: '' };
  }

  /**
   * @param {ActivePort} active
   * @param {ReadableStreamDefaultReader<Uint8Array>} reader
   */
  async #readLoop(active, reader) {
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        if (value && value.length) this.#onBytes(value);
      }
    } catch (error) {
      // The device went away (unplugged, or restarting): writes fail from now on, and each
      // write's answer says why, so the worker can tell a lost port from a slow one.
      active.lost = `${active.label}: ${describe(error)}`;
    } finally {
      reader.releaseLock();
    }
  }

  /**
   * The worker's wait for a write (5 ms for a control request, 50 for a block) is the port's
   * time to take the bytes, as a driver's would be: measured here, beside the port.
   * @param {Uint8Array} data
   * @param {number} waitMs
   * @returns {Promise<number>} the bytes the port took: all of them, or 0
   */
  async write(data, waitMs) {
    const active = this.#active;
    if (!active || active.lost || !active.writer) return 0;
    let timer = null;
    /** @type {Promise<number>} */
    const late = new Promise((resolve) => { timer = this.#clock.setTimeout(() => resolve(0), waitMs); });
    const written = active.writer.write(data).then(() => data.length, (error) => {
      active.lost = `${active.label}: ${describe(error)}`;
      return 0;
    });
    const taken = await Promise.race([written, late]);
    this.#clock.clearTimeout(timer);
    return taken;
  }

  /** Closes the open port, if any; never fails. */
  async close() {
    const active = this.#active;
    if (!active) return;
    this.#active = null;
    if (active.reader) await active.reader.cancel().catch(() => {});
    await active.reading;
    if (active.writer) active.writer.releaseLock();
    await active.port.close().catch(() => {});
  }
}

/** @param {unknown} error */
function describe(error) {
  return error instanceof Error || error instanceof DOMException ? error.message : String(error);
}

/**
 * What a failed open says, with what a person can do about the usual cause.
 * @param {unknown} error
 */
function openFailure(error) {
  if (error instanceof DOMException && error.name === 'NetworkError') {
    return `${error.message} Another program or browser tab may be using the port.`;
  }
  return describe(error);
}
