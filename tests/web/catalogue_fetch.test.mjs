// The page's fetch of a catalogue file against a misbehaving server of the test's own on
// 127.0.0.1: endless data cut one byte past the limit, a missing file, a server error, and a
// transfer that stalls or never answers, given up on an injected clock.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, it } from 'node:test';

import { fetchLimited } from '../../web/site/catalogue-fetch.js';
import { FetchOutcome } from '../../web/site/core-exports.js';

let server;
let base;
const open = new Set();  // responses held open, ended when the tests are done

before(async () => {
  server = createServer((request, response) => {
    const path = new URL(request.url, 'http://localhost').pathname;
    if (path === '/exact') {
      response.end(Buffer.alloc(100, 7));
    } else if (path === '/endless') {
      const chunk = Buffer.alloc(16 * 1024, 1);
      const more = () => { while (response.write(chunk)); };
      response.on('drain', more);
      response.on('close', () => response.off('drain', more));
      more();
    } else if (path === '/missing') {
      response.writeHead(404).end('no such file');
    } else if (path === '/broken') {
      response.writeHead(500, 'Internal Server Error').end();
    } else if (path === '/stall') {
      response.writeHead(200);
      response.write(Buffer.alloc(10, 2));
      open.add(response);
    } else if (path === '/pieces' || path === '/pieces-unsized') {
      // 4000 bytes in pieces of 10, a pause between them so they arrive as many chunks.
      if (path === '/pieces') response.setHeader('Content-Length', 4000);
      let sent = 0;
      const more = () => {
        if (sent === 4000) return response.end();
        response.write(Buffer.alloc(10, 3));
        sent += 10;
        setTimeout(more, sent % 400 === 0 ? 5 : 0);
      };
      more();
    } else if (path === '/silent') {
      open.add(response);
    }
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  base = `http://127.0.0.1:${server.address().port}`;
});
after(async () => {
  for (const response of open) response.destroy();
  server.closeAllConnections();
  await new Promise((done) => server.close(done));
});

// A clock of the test's own: timers run only when the test says.
function fakeTimers() {
  const pending = new Map();
  let next = 1;
  return {
    pending,
    setTimeout(callback, ms) { pending.set(next, { callback, ms }); return next++; },
    clearTimeout(id) { pending.delete(id); },
    async fire(ms) {
      for (let waited = 0; ![...pending.values()].some((timer) => timer.ms === ms); waited += 5) {
        if (waited > 5000) throw new Error(`no ${ms} ms timer was set`);
        await sleep(5);
      }
      const [id, timer] = [...pending].find(([, t]) => t.ms === ms);
      pending.delete(id);
      timer.callback();
    },
  };
}

describe('fetching a file of the site\'s catalogue', () => {
  const cases = [
    { name: 'a file of the length allowed', path: '/exact', limit: 100, outcome: FetchOutcome.FETCHED, length: 100 },
    { name: 'one byte over the limit', path: '/exact', limit: 99, outcome: FetchOutcome.TOO_LARGE, length: 100 },
    { name: 'endless data, cut one byte past the limit', path: '/endless', limit: 100000, outcome: FetchOutcome.TOO_LARGE,
      length: 100001 },
    { name: 'a missing file', path: '/missing', limit: 100, outcome: FetchOutcome.MISSING, length: 0 },
    { name: 'a server error', path: '/broken', limit: 100, outcome: FetchOutcome.FAILED, length: 0,
      reason: 'the server answered 500 Internal Server Error' },
  ];
  for (const { name, path, limit, outcome, length, reason } of cases) {
    it(name, async () => {
      const timers = fakeTimers();
      const fetched = await fetchLimited(`${base}${path}`, limit, { timers });
      assert.equal(fetched.outcome, outcome, fetched.reason);
      assert.equal(fetched.bytes.length, length);
      if (reason) assert.equal(fetched.reason, reason);
      assert.equal(timers.pending.size, 0, 'no timer is left behind');
    });
  }

  it('tells the download\'s progress once per percent, against Content-Length or else the limit', async () => {
    for (const { path, limit } of [{ path: '/pieces', limit: 100000 }, { path: '/pieces-unsized', limit: 4000 }]) {
      const heard = [];
      const fetched = await fetchLimited(`${base}${path}`, limit,
                                         { onProgress: (received, expected, percent) => heard.push({ received, expected, percent }) });
      assert.equal(fetched.outcome, FetchOutcome.FETCHED, fetched.reason);
      assert.equal(fetched.bytes.length, 4000);
      const percents = heard.map(({ percent }) => percent);
      assert.ok(heard.length > 2 && heard.length <= 101, `${heard.length} reports`);
      assert.deepEqual(percents, [...new Set(percents)].sort((a, b) => a - b), 'rising, each percent once');
      assert.deepEqual(heard[0], { received: 0, expected: 4000, percent: 0 });
      assert.deepEqual(heard.at(-1), { received: 4000, expected: 4000, percent: 100 });
      for (const { received, percent } of heard) assert.equal(percent, Math.floor(received * 100 / 4000));
    }
  });

  it('gives up on a transfer that stops sending, and on a server that never answers', async () => {
    for (const { path, ms, reason } of [
      { path: '/stall', ms: 30000, reason: 'no byte came for 30 s' },
      { path: '/silent', ms: 15000, reason: 'the server did not answer within 15 s' },
    ]) {
      const timers = fakeTimers();
      const fetching = fetchLimited(`${base}${path}`, 1000, { timers, connectMs: 15000, stallMs: 30000 });
      // The stall limit is set again after every piece: the one that fires is the one after the last.
      if (path === '/stall') await sleep(100);
      await timers.fire(ms);
      const fetched = await fetching;
      assert.equal(fetched.outcome, FetchOutcome.FAILED);
      assert.equal(fetched.reason, reason);
      assert.equal(fetched.bytes.length, 0);
    }
  });
});
