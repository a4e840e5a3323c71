// The page's side of the serial channel: it holds the ports the person chose (real Web Serial
// ports and the simulated device alike, through the same SerialPort interface) and carries
// out the update worker's open, close and write, passing every byte read on to the worker.
export const BAUD_RATE = 921600;     // the line settings every Quarnel device uses
const BUFFER_SIZE = 16384;           // more than a whole data frame, in both directions

export class PortBridge {
  #worker;
  #ports = new Map();  // port number (as the worker knows it) -> { port, label }
  #nextNumber = 1;
  #active = null;      // { port, label, reader, writer, reading, lost: why it went away, or null }

  constructor(worker) {
    this.#worker = worker;
  }

  // Numbers a chosen port for the worker. Each port gets its own number, so the worker
  // closes one port before it opens another, as it does with COM numbers.
  register(port, label) {
    for (const [number, entry] of this.#ports) {
      if (entry.port === port) return number;
    }
    const number = this.#nextNumber++;
    this.#ports.set(number, { port, label });
    return number;
  }

  forget(port) {
    for (const [number, entry] of this.#ports) {
      if (entry.port === port) this.#ports.delete(number);
    }
  }

  // A question from the worker; every one is answered.
  async handle(message) {
    let answer = {};
    if (message.type === 'open') answer = await this.#open(message.port);
    else if (message.type === 'close') await this.#close();
    else if (message.type === 'write') {
      const taken = await this.#write(message.data, message.waitMs);
      answer = { taken, lost: this.#active ? this.#active.lost : null };
    }
    else return;
    this.#worker.postMessage({ type: 'answer', id: message.id, ...answer });
  }

  async #open(number) {
    const entry = this.#ports.get(number);
    if (!entry) return { ok: false, error: 'no port is chosen' };
    if (this.#active) await this.#close();
    try {
      await entry.port.open({ baudRate: BAUD_RATE, dataBits: 8, parity: 'none', stopBits: 1,
                              flowControl: 'none', bufferSize: BUFFER_SIZE });
    } catch (error) {
      return { ok: false, error: `${entry.label}: ${openFailure(error)}` };
    }
    const active = { port: entry.port, label: entry.label, reader: null, writer: null, reading: null, lost: null };
    try {
      active.writer = entry.port.writable.getWriter();
      active.reader = entry.port.readable.getReader();
    } catch (error) {
      if (active.writer) active.writer.releaseLock();
      await entry.port.close().catch(() => {});
      return { ok: false, error: `${entry.label}: ${error.message}` };
    }
    active.reading = this.#readLoop(active);
    this.#active = active;
    return { ok: true };
  }

  async #readLoop(active) {
    try {
      for (;;) {
        const { value, done } = await active.reader.read();
        if (done) break;
        if (value && value.length) this.#worker.postMessage({ type: 'bytes', data: value });
      }
    } catch (error) {
      // The device went away (unplugged, or restarting): writes fail from now on, and each
      // write's answer says why, so the worker can tell a lost port from a slow one.
      active.lost = lostReason(active, error);
    } finally {
      active.reader.releaseLock();
    }
  }

  // The worker's wait for a write (5 ms for a control request, 50 for a block) is the port's
  // time to take the bytes, as a driver's would be: it is measured here, beside the port, so
  // a busy moment of the page between the two threads is not counted against it.
  async #write(data, waitMs) {
    const active = this.#active;
    if (!active || active.lost) return 0;
    let timer = null;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve(0), waitMs); });
    const written = active.writer.write(data).then(() => data.length, (error) => {
      active.lost = lostReason(active, error);
      return 0;
    });
    const taken = await Promise.race([written, late]);
    clearTimeout(timer);
    return taken;
  }

  async #close() {
    const active = this.#active;
    if (!active) return;
    this.#active = null;
    await active.reader.cancel().catch(() => {});
    await active.reading;
    active.writer.releaseLock();
    await active.port.close().catch(() => {});
  }
}

function lostReason(active, error) {
  return `${active.label}: ${error && error.message ? error.message : String(error)}`;
}

// What a failed open says, with what a person can do about the usual cause.
function openFailure(error) {
  if (error && error.name === 'NetworkError') {
    return `${error.message} Another program or browser tab may be using the port.`;
  }
  if (error && error.name === 'InvalidStateError') return `${error.message}`;
  return error && error.message ? error.message : String(error);
}
