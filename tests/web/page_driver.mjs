// Drives the page as a person does, in Debian's Chromium: the site served from localhost,
// every step through the page's own controls. Shared by the page's tests and its benchmark.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { HEADERS, serveSite } from '../../web/serve.mjs';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const SITE = process.env.TOLVANE_SITE ? resolve(process.env.TOLVANE_SITE) : join(ROOT, 'build/web/site');
export const NATIVE = join(ROOT, process.env.TOLVANE_NATIVE_BUILD || 'build/default');

const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync', '--remote-debugging-port=0'];

// The site on a free port of 127.0.0.1 and Debian's Chromium; close() ends both. Chromium is
// started as a person's browser is, then reached over its debugging port without test
// defaults: tabs share one window, and a tab behind another is hidden and has its timers
// slowed as a browser does, which the page must withstand.
export async function startBrowser() {
  const server = await serveSite(SITE, 0);
  const profile = mkdtempSync(join(tmpdir(), 'tolvane-chromium-'));
  const chromiumProcess = spawn(process.env.CHROMIUM || '/usr/bin/chromium',
    [...CHROMIUM_ARGS, `--user-data-dir=${profile}`, 'about:blank'], { stdio: 'ignore' });
  const portFile = join(profile, 'DevToolsActivePort');
  for (let waited = 0; !existsSync(portFile) || !readFileSync(portFile, 'utf8').includes('\n'); waited += 100) {
    if (waited > 30000 || chromiumProcess.exitCode !== null) throw new Error('Chromium did not start');
    await sleep(100);
  }
  const debugPort = readFileSync(portFile, 'utf8').split('\n')[0];
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${debugPort}`, { noDefaults: true });
  const context = browser.contexts()[0];
  const url = `http://localhost:${server.address().port}/`;
  return {
    browser, context, url, pid: chromiumProcess.pid,
    // Opens another tab in the same window in front of the others.
    async coverTab() {
      const cdp = await browser.newBrowserCDPSession();
      const { targetId } = await cdp.send('Target.createTarget', { url: 'about:blank', newWindow: false });
      await cdp.send('Target.activateTarget', { targetId });
      return { close: () => cdp.send('Target.closeTarget', { targetId }) };
    },
    async close() {
      await browser.close().catch(() => {});
      if (chromiumProcess.exitCode === null) {
        const exited = new Promise((done) => chromiumProcess.once('exit', done));
        chromiumProcess.kill();
        await exited;
      }
      await new Promise((done) => server.close(done));
      try {
        rmSync(profile, { recursive: true, force: true, maxRetries: 5 });
      } catch {
        // A helper process of Chromium may still be writing there; it is a temporary folder.
      }
    },
  };
}

// A new tab with the updater started. `routes`: { 'keys/list.txt': text or bytes } answered in
// place of the site's own files.
export async function openPage(session, { beforeLoad, routes } = {}) {
  const page = await session.context.newPage();
  if (beforeLoad) await page.addInitScript(beforeLoad);
  for (const [path, body] of Object.entries(routes || {})) {
    // With the site's own headers, and a script's type (a module worker takes no other).
    const contentType = path.endsWith('.js') ? 'text/javascript' : 'text/plain';
    await page.route(`${session.url}${path}`, (route) => route.fulfill({ status: 200, headers: HEADERS, contentType, body }));
  }
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  await page.goto(session.url);
  await page.locator('#starting').waitFor({ state: 'hidden', timeout: 20000 });
  return { page, problems };
}

export async function chooseSimulated(page, fault = 'none', pieces = 'whole') {
  await page.selectOption('#device', 'sim');
  await page.selectOption('#sim-fault', fault);
  await page.selectOption('#sim-pieces', pieces);
}

// Presses Update and waits for the result message; returns its texts and the device's report.
export async function runUpdate(page, { timeout = 90000 } = {}) {
  await page.click('#update');
  return waitResult(page, timeout);
}

export async function waitResult(page, timeout = 90000) {
  await page.locator('#result[open]').waitFor({ timeout });
  const result = {
    caption: await page.textContent('#result-caption'),
    text: await page.textContent('#result-text'),
    cause: await page.textContent('#result-cause'),
    signature: await page.textContent('#result-signature'),
  };
  await page.click('#result-ok');
  // The simulated device's report follows the result.
  await page.waitForFunction(() => document.getElementById('device').value !== 'sim' ||
    document.getElementById('sim-status').textContent !== '');
  result.device = await page.locator('#sim-status').textContent();
  return result;
}

// Trusts key files through the page's "Trust a key file…" button and its file chooser; returns
// once the page lists each as trusted or says why it is not. `files`: paths or
// { name, mimeType, buffer }.
export async function trustKeys(page, files) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#trust-key')]);
  await chooser.setFiles(files);
  const names = files.map((file) => (typeof file === 'string' ? basename(file) : file.name));
  await page.waitForFunction((expected) => expected.every((name) =>
    document.getElementById('trusted-keys').textContent.includes(`added from ${name}`) ||
    document.getElementById('trust-problems').textContent.includes(`${name}:`)), names);
}

// The simulated device's counters from its report line ("identifies=1 begins=1 ...").
export function deviceCounts(report) {
  const counts = {};
  for (const [, name, value] of report.matchAll(/(\w+)=(\w+)/g)) counts[name] = /^\d+$/.test(value) ? Number(value) : value;
  return counts;
}

// Packages made by the native image builder: { name: [image specs per variant] }.
export function makePackages(specs) {
  const dir = mkdtempSync(join(tmpdir(), 'tolvane-web-'));
  const mkimage = join(NATIVE, 'tools/tolvane-mkimage');
  const paths = {};
  for (const [name, sections] of Object.entries(specs)) {
    const parts = [];
    for (const [variant, regions] of Object.entries(sections)) {
      const image = join(dir, `${name}-${variant}.img`);
      execFileSync(mkimage, ['image', '-o', image, ...regions]);
      parts.push(`${variant}=${image}`);
    }
    paths[name] = join(dir, `${name}.bin`);
    execFileSync(mkimage, ['container', '-o', paths[name], ...parts]);
  }
  return paths;
}
