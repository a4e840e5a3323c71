// The page against the native flasher, side by side in one run: a 1 MiB one-region image
// updated through the page onto its simulated device, and by tolvane-flash onto tolvane-simdev,
// both devices pacing the line at 921600 bit/s. Gives each run's wall time, the median of
// each, their ratio, and CPU time per MiB: the flasher's, and the whole browser's (every
// process of the Chromium it started: page, workers, browser and GPU processes).
//   node bench/web_update_bench.mjs [--runs 3]      (after scripts/test-web.sh or web-site.sh)
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { NATIVE, chooseSimulated, openPage, startBrowser, waitResult } from '../tests/web/page_driver.mjs';

const runs = Number(process.argv[process.argv.indexOf('--runs') + 1]) || 3;
const MIB = 1 << 20;
const TICKS = 100;  // clock ticks per second in /proc

// The Chromium this benchmark started and every process under it (zygotes, renderers, GPU and
// utility processes), not another Chromium running on the machine.
function chromiumTree(root) {
  const parents = new Map();
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      parents.set(pid, stat.slice(stat.lastIndexOf(') ') + 2).split(' ')[1]);
    } catch { /* gone meanwhile */ }
  }
  const tree = new Set([String(root)]);
  for (let grew = true; grew;) {
    grew = false;
    for (const [pid, parent] of parents) {
      if (!tree.has(pid) && tree.has(parent)) { tree.add(pid); grew = true; }
    }
  }
  return tree;
}

// CPU seconds of that Chromium's processes, in all and by thread: the process's type (browser,
// renderer, gpu-process, utility...) and the thread's name.
function chromiumCpu() {
  let ticks = 0;
  const threads = new Map();
  for (const pid of chromiumTree(chromiumCpu.root)) {
    try {
      const cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      const kind = (/--type=([\w-]+)/.exec(cmdline) || [null, 'browser'])[1];
      const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
      ticks += Number(fields[11]) + Number(fields[12]);
      for (const tid of readdirSync(`/proc/${pid}/task`)) {
        try {
          const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
          const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')).replace(/\d+$/, '');
          const f = stat.slice(stat.lastIndexOf(') ') + 2).split(' ');
          // The page's two workers share a name: told apart by thread id (the core worker,
          // started first, has the lower one).
          const key = name === 'DedicatedWorker' ? `${kind}: ${name} ${tid}` : `${kind}: ${name}`;
          threads.set(key, (threads.get(key) || 0) + Number(f[11]) + Number(f[12]));
        } catch { /* gone meanwhile */ }
      }
    } catch { /* gone meanwhile */ }
  }
  chromiumCpu.threads = threads;
  return ticks / TICKS;
}
const byThread = process.argv.includes('--threads');

function native(image) {
  return new Promise((resolve, reject) => {
    const device = spawn(join(NATIVE, 'tools/tolvane-simdev'), ['--baud', '921600', '--exit-after-verify'],
                         { stdio: ['ignore', 'pipe', 'inherit'] });
    let output = '';
    device.stdout.on('data', (chunk) => {
      output += chunk;
      const port = /^PORT (\S+)$/m.exec(output);
      if (!port || device.started) return;
      device.started = true;
      const flash = join(NATIVE, 'cli/tolvane-flash');
      const start = performance.now();
      const text = execFileSync('bash', ['-c', '"$0" -q --port "$1" "$2"; status=$?; times; exit $status', flash, port[1], image],
                                { encoding: 'utf8' });
      const wall = (performance.now() - start) / 1000;
      const [user, system] = text.trim().split('\n').at(-1).split(' ').map((t) => {
        const [, m, s] = /(\d+)m([\d.]+)s/.exec(t);
        return Number(m) * 60 + Number(s);
      });
      if (!text.startsWith('Upgrade Successful')) reject(new Error(`native run: ${text}`));
      device.on('exit', () => resolve({ wall, cpu: user + system }));
    });
  });
}

async function page(session, image) {
  const { page } = await openPage(session);
  await chooseSimulated(page);
  await page.setInputFiles('#package', image);
  const cpuBefore = chromiumCpu();
  const threadsBefore = chromiumCpu.threads;
  // The page's own clock from the click on Update to the result dialog's opening: the driver
  // notices the dialog by polling, up to half a second later.
  await page.evaluate(() => {
    const { document, MutationObserver } = globalThis;  // in the page
    const times = { start: 0, end: 0 };
    Object.assign(globalThis, { benchTimes: times });
    const dialog = /** @type {HTMLDialogElement} */ (document.getElementById('result'));
    document.getElementById('update').addEventListener('click', () => { times.start = performance.now(); },
                                                       { capture: true, once: true });
    new MutationObserver(() => { if (dialog.open && !times.end) times.end = performance.now(); })
      .observe(dialog, { attributes: true, attributeFilter: ['open'] });
  });
  await page.click('#update');
  const result = await waitResult(page, 120000);
  const times = await page.evaluate(() => globalThis.benchTimes);
  const wall = (times.end - times.start) / 1000;
  const cpu = chromiumCpu() - cpuBefore;
  const coreWorker = page.workers().find((w) => w.url().endsWith('/core-worker.js'));
  const waits = coreWorker ? await coreWorker.evaluate(() => JSON.parse(JSON.stringify(globalThis.portWaits))).catch(() => null) : null;
  if (byThread) {
    const spent = [...chromiumCpu.threads].map(([key, t]) => [key, (t - (threadsBefore.get(key) || 0)) / TICKS])
      .filter(([, t]) => t >= 0.02).sort((a, b) => b[1] - a[1]);
    console.log(`  browser cpu by thread: ${spent.map(([key, t]) => `${key} ${t.toFixed(2)} s`).join(', ')}`);
    if (waits) {
      const { reads, emptyReads, writes, line } = waits;
      const each = (ms, count) => (count ? (ms / count).toFixed(3) : '-');
      console.log(`  core worker's waits on the port: ${writes} writes, ${reads} reads (${emptyReads} empty); ` +
                  `${line.replies} replies handed over, each ${each(line.lateMs, line.replies)} ms late; ` +
                  `${line.timers} line timers; ${line.sleeps} sleeps, each ${each(line.sleptMs, line.sleeps)} ms ` +
                  `asleep and ${each(line.awakeMs, line.sleeps)} ms awake;\n  the module ran ` +
                  `${waits.inModuleMs.toFixed(0)} ms between its waits, the writes took ${waits.writingMs.toFixed(0)} ms`);
    }
  }
  if (result.text !== 'Upgrade Successful') throw new Error(`page run: ${result.text} ${result.cause}`);
  await page.close();
  return { wall, cpu };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const raw = join(mkdtempSync(join(tmpdir(), 'tolvane-bench-')), 'image-1mib.bin');
execFileSync(join(NATIVE, 'tools/tolvane-mkimage'), ['image', '-o', raw, 'random:1M:1']);
const session = await startBrowser();
chromiumCpu.root = session.pid;
const rows = [];
try {
  for (let run = 1; run <= runs; ++run) {
    const n = await native(raw);
    const p = await page(session, raw);
    rows.push({ run, native: n, page: p });
    console.log(`run ${run}: native ${n.wall.toFixed(3)} s (cpu ${n.cpu.toFixed(3)} s), ` +
                `page ${p.wall.toFixed(3)} s (browser cpu ${p.cpu.toFixed(3)} s)`);
  }
} finally {
  await session.close();
}
const size = readFileSync(raw).length / MIB;
const nativeWall = median(rows.map((r) => r.native.wall));
const pageWall = median(rows.map((r) => r.page.wall));
console.log(`median: native ${nativeWall.toFixed(3)} s, page ${pageWall.toFixed(3)} s, ratio ${(pageWall / nativeWall).toFixed(3)} ` +
            '(target <= 1.02)');
const nativeCpu = median(rows.map((r) => r.native.cpu)) / size;
const pageCpu = median(rows.map((r) => r.page.cpu)) / size;
console.log(`cpu per MiB: flasher ${nativeCpu.toFixed(3)} s, browser ${pageCpu.toFixed(3)} s, ratio ${(pageCpu / nativeCpu).toFixed(2)}`);
