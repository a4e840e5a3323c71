// The page's serial line in node: the simulated port (its SerialPort interface, the line's
// pace, the reply pieces, a device that leaves) and the port bridge the worker drives it
// through (open, write and its wait, a lost port, close), against a small device at the far
// end of a real MessageChannel. Waits are on an injected clock where the code takes one.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { NoAnswer, OnLine, withinTime } from '../../web/site/messages.js';
import { BAUD_RATE, PortBridge } from '../../web/site/port-bridge.js';
import { SimulatedSerialPort } from '../../web/site/simulated-port.js';

const epochUs = () => (performance.timeOrigin + performance.now()) * 1000;

// A device at the far end of the line: opens unless told to refuse, echoes each write back
// as a reply due `delayMs` after it arrived, and keeps what it was sent.
function device({ refuse = false, pieces = 'whole', delayMs = 0, Port = SimulatedSerialPort } = {}) {
  const channel = new MessageChannel();
  const seen = { writes: [], opens: [], closes: 0 };
  const end = channel.port1;
  end.onmessage = ({ data }) => {
    if (data.type === OnLine.OPEN) {
      seen.opens.push(data.baudRate);
      end.postMessage({ type: OnLine.OPENED, id: data.id, error: refuse ? 'busy' : '', pieces });
    } else if (data.type === OnLine.CLOSE) {
      seen.closes += 1;
      end.postMessage({ type: OnLine.CLOSED, id: data.id });
    } else if (data.type === OnLine.WRITE) {
      seen.writes.push([...data.bytes]);
      end.postMessage({ type: OnLine.DATA, bytes: data.bytes, dueAtUs: epochUs() + delayMs * 1000 });
    }
  };
  return {
    seen,
    send: (bytes, dueInMs = 0) => end.postMessage({ type: OnLine.DATA, bytes: Uint8Array.from(bytes),
                                                    dueAtUs: epochUs() + dueInMs * 1000 }),
    leave: () => end.postMessage({ type: OnLine.LOST }),
    port: new Port(channel.port2),
    close: () => { channel.port1.close(); channel.port2.close(); },
  };
}

// Reads chunks until `count` bytes have come; returns the chunks.
async function readChunks(reader, count) {
  const chunks = [];
  for (let got = 0; got < count;) {
    const { value, done } = await reader.read();
    if (done) break;
    chunks.push([...value]);
    got += value.length;
  }
  return chunks;
}

// A clock whose timers run only when the test says.
function manualClock() {
  const timers = new Map();
  let next = 1;
  return {
    setTimeout: (callback, ms) => { timers.set(next, { callback, ms }); return next++; },
    clearTimeout: (id) => timers.delete(id),
    fire() { for (const [id, { callback }] of [...timers]) { timers.delete(id); callback(); } },
    get pending() { return timers.size; },
  };
}

describe('the simulated port', () => {
  it('refuses what Web Serial refuses', async (t) => {
    const d = device();
    t.after(d.close);
    await assert.rejects(d.port.open({ baudRate: 0 }), TypeError);
    await d.port.open({ baudRate: BAUD_RATE });
    await assert.rejects(d.port.open({ baudRate: BAUD_RATE }), { name: 'InvalidStateError' });
    const reader = d.port.readable.getReader();
    await assert.rejects(d.port.close(), TypeError);  // its streams are locked
    reader.releaseLock();
    await d.port.close();
    await assert.rejects(d.port.close(), { name: 'InvalidStateError' });
    assert.deepEqual(d.seen.opens, [BAUD_RATE]);
    assert.equal(d.seen.closes, 1);
    assert.deepEqual(d.port.getInfo(), {});
  });

  it('does not open a port the device holds busy', async (t) => {
    const d = device({ refuse: true });
    t.after(d.close);
    await assert.rejects(d.port.open({ baudRate: BAUD_RATE }), { name: 'NetworkError', message: 'Failed to open serial port.' });
    assert.equal(d.port.readable, null);
  });

  it('hands a reply to the reader once it is off the line, not before', async (t) => {
    const d = device();
    t.after(d.close);
    await d.port.open({ baudRate: BAUD_RATE });
    const reader = d.port.readable.getReader();
    const sent = performance.now();
    d.send([1, 2, 3], 30);
    d.send([4], 0);  // behind the first on the line, whatever its own moment
    assert.deepEqual(await readChunks(reader, 4), [[1, 2, 3], [4]]);
    assert.ok(performance.now() - sent >= 29.5, `read after ${performance.now() - sent} ms`);
    reader.releaseLock();
    await d.port.close();
  });

  // A cross-origin isolated worker wakes on a timer, sleeps the rest of the millisecond out
  // (Atomics.wait) and waits the last of it awake: no reply reaches the reader before its moment.
  it('keeps the line\'s pace where the worker may sleep', async (t) => {
    Object.assign(globalThis, { crossOriginIsolated: true, WorkerGlobalScope: function WorkerGlobalScope() {} });
    const isolated = await import('../../web/site/simulated-port.js?isolated').finally(() => {
      delete globalThis.crossOriginIsolated;
      delete globalThis.WorkerGlobalScope;
    });
    const d = device({ Port: isolated.SimulatedSerialPort });
    t.after(d.close);
    await d.port.open({ baudRate: BAUD_RATE });
    const reader = d.port.readable.getReader();
    for (const [index, dueInMs] of [0.6, 6, 45].entries()) {
      const sent = performance.now();
      d.send([index], dueInMs);
      assert.deepEqual(await readChunks(reader, 1), [[index]]);
      assert.ok(performance.now() - sent >= dueInMs - 0.05, `due in ${dueInMs} ms, read after ${performance.now() - sent} ms`);
    }
    assert.equal(isolated.lineStats.replies, 3);
    assert.ok(isolated.lineStats.sleeps >= 1, 'the reply due within a millisecond is slept out');
    reader.releaseLock();
    await d.port.close();
  });

  const pieces = [
    { pieces: 'whole', replies: [[1, 2, 3, 4], [5, 6]], chunks: [[1, 2, 3, 4], [5, 6]] },
    { pieces: 'bytes', replies: [[1, 2, 3]], chunks: [[1], [2], [3]] },
    { pieces: 'halves', replies: [[1, 2, 3, 4, 5]], chunks: [[1, 2], [3, 4, 5]] },
    { pieces: 'halves', replies: [[9]], chunks: [[9]] },
    { pieces: 'batched', replies: [[1, 2], [3], [4, 5]], chunks: [[1, 2, 3, 4, 5]] },
  ];
  for (const c of pieces) {
    it(`hands replies over ${c.pieces}: ${JSON.stringify(c.replies)}`, async (t) => {
      const d = device({ pieces: c.pieces });
      t.after(d.close);
      await d.port.open({ baudRate: BAUD_RATE });
      const reader = d.port.readable.getReader();
      for (const reply of c.replies) d.send(reply);
      assert.deepEqual(await readChunks(reader, c.replies.flat().length), c.chunks);
      reader.releaseLock();
      await d.port.close();
    });
  }

  it('errs its streams once the device has left, after what the line still carried', async (t) => {
    const d = device();
    t.after(d.close);
    await d.port.open({ baudRate: BAUD_RATE });
    const disconnected = new Promise((resolve) => d.port.addEventListener('disconnect', resolve));
    const reader = d.port.readable.getReader();
    d.send([7, 8], 20);
    d.leave();
    assert.deepEqual((await reader.read()).value, Uint8Array.of(7, 8));
    await assert.rejects(reader.read(), { name: 'NetworkError', message: 'The device has been lost.' });
    await disconnected;
    reader.releaseLock();
    await d.port.close();
  });

  it('drops what was on the line when it closes', async (t) => {
    const d = device();
    t.after(d.close);
    await d.port.open({ baudRate: BAUD_RATE });
    d.send([1, 2], 40);
    await d.port.close();
    await d.port.open({ baudRate: BAUD_RATE });
    const reader = d.port.readable.getReader();
    d.send([3]);
    assert.deepEqual(await readChunks(reader, 1), [[3]]);
    await new Promise((resolve) => setTimeout(resolve, 60));
    d.send([4]);
    assert.deepEqual(await readChunks(reader, 1), [[4]]);  // and not the dropped [1, 2]
    reader.releaseLock();
    await d.port.close();
  });
});

describe('the port bridge', () => {
  it('opens the port at the line settings, writes to it, and passes on every byte read', async (t) => {
    const d = device();
    t.after(d.close);
    const read = [];
    const bridge = new PortBridge((bytes) => read.push(...bytes));
    assert.deepEqual(await bridge.open(d.port, 'the simulated device'), { ok: true, error: '' });
    assert.deepEqual(d.seen.opens, [921600]);
    assert.equal(await bridge.write(Uint8Array.of(0x7e, 1, 2), 50), 3);
    while (read.length < 3) await new Promise((resolve) => setTimeout(resolve, 1));
    assert.deepEqual(read, [0x7e, 1, 2]);
    assert.deepEqual(d.seen.writes, [[0x7e, 1, 2]]);
    await bridge.close();
    assert.equal(bridge.port, null);
    assert.equal(d.seen.closes, 1);
    // Closed whole: the same port opens again.
    assert.equal((await bridge.open(d.port, 'the simulated device')).ok, true);
    await bridge.close();
  });

  it('says what a port that does not open said, and what to do about a busy one', async (t) => {
    const d = device({ refuse: true });
    t.after(d.close);
    const bridge = new PortBridge(() => {});
    assert.deepEqual(await bridge.open(d.port, 'the simulated device'), { ok: false,
      error: 'the simulated device: Failed to open serial port. Another program or browser tab may be using the port.' });
    assert.equal(await bridge.write(Uint8Array.of(1), 5), 0);
  });

  it('counts a write the port does not take within its wait as not written', async () => {
    // A port whose line never takes the bytes, and a clock the test runs.
    const stuck = {
      readable: new ReadableStream(), writable: new WritableStream({ write: () => new Promise(() => {}) }),
      open: async () => {}, close: async () => {}, getInfo: () => ({}),
    };
    const clock = manualClock();
    const bridge = new PortBridge(() => {}, clock);
    assert.equal((await bridge.open(/** @type {any} */ (stuck), 'COM-like')).ok, true);
    const written = bridge.write(Uint8Array.of(1, 2), 50);
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(clock.pending, 1);
    clock.fire();
    assert.equal(await written, 0);
    assert.equal(bridge.lost, null);  // slow, not gone
  });

  it('tells a lost port from a slow one', async (t) => {
    const d = device();
    t.after(d.close);
    const bridge = new PortBridge(() => {});
    await bridge.open(d.port, 'the simulated device');
    d.leave();
    while (bridge.lost === null) await new Promise((resolve) => setTimeout(resolve, 1));
    assert.equal(bridge.lost, 'the simulated device: The device has been lost.');
    assert.equal(await bridge.write(Uint8Array.of(1), 50), 0);
    await bridge.close();
  });
});

describe('a question across threads', () => {
  it('ends in NoAnswer naming the question once its time is up', async () => {
    const clock = manualClock();
    const asked = withinTime(new Promise(() => {}), 30000, 'the core worker', clock);
    clock.fire();
    await assert.rejects(asked, (error) => error instanceof NoAnswer &&
      error.message === 'the core worker got no answer in time');
  });

  it('gives the answer that came in time, and leaves no timer behind', async () => {
    const clock = manualClock();
    assert.equal(await withinTime(Promise.resolve(42), 30000, 'a report', clock), 42);
    assert.equal(clock.pending, 0);
    await assert.rejects(withinTime(Promise.reject(new Error('refused')), 30000, 'a report', clock), /refused/);
    assert.equal(clock.pending, 0);
  });
});
