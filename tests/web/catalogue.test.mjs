// "Update to the latest firmware" in a real browser, through the page's own controls: a test
// site laid out as a maker hosts it (the site's files, the catalogue's trusted root in keys/,
// the catalogue folder in catalogue/, made by tolvane-mkimage catalogue), the simulated device
// (variant 0x01), and one scenario for the good path and for each refusal the page must make.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const BUILT_SITE = join(ROOT, 'build/web/site');
const MKIMAGE = join(ROOT, process.env.TOLVANE_NATIVE_BUILD || 'build/default', 'tools/tolvane-mkimage');
const DEVELOPMENT_KEY = join(ROOT, 'tests/fixtures/signing/tolvane-development');
const DAY = 24 * 3600;

const work = mkdtempSync(join(tmpdir(), 'tolvane-web-catalogue-'));
const mk = (args, env = {}) => execFileSync(MKIMAGE, args, { env: { ...process.env, ...env }, encoding: 'utf8' });

// The maker's catalogues, all under one root: each folder as `tolvane-mkimage catalogue` leaves it.
function makeCatalogues() {
  for (const name of ['root', 'catalogue']) mk(['keygen', '--name', `test ${name} key`, '-o', join(work, name)]);
  const init = (folder, env) => mk(['catalogue', 'init', folder, '--root-key', join(work, 'root.pub'),
                                    '--catalogue-key', join(work, 'catalogue.pub')], env);
  let seed = 1;
  const release = (folder, version, variant, extra = [], env = {}) => {
    const image = join(work, `image-${seed}.img`);
    const pkg = join(work, `probe-${version}.bin`);
    mk(['image', '-o', image, `random:24K:${seed++}`]);
    mk(['container', '-o', pkg, `${variant}=${image}`]);
    mk(['sign', '--key', `${DEVELOPMENT_KEY}.key`, '--version', version, pkg], env);
    mk(['catalogue', 'add', folder, '--package', pkg, ...extra], env);
  };
  const sign = (folder) => ['root', 'catalogue'].forEach((key) =>
    mk(['catalogue', 'sign', folder, '--key', join(work, `${key}.key`)]));
  const folders = {};
  for (const name of ['older', 'newest', 'tampered', 'otherVariant', 'expired']) folders[name] = join(work, name);

  init(folders.older);
  release(folders.older, '1.0.0', 1);
  sign(folders.older);
  cpSync(folders.older, folders.newest, { recursive: true });
  release(folders.newest, '1.1.0', 1);
  release(folders.newest, '1.2.0', 1, ['--channel', 'beta']);  // not on the channel the page takes
  release(folders.newest, '3.0.0', 2);
  sign(folders.newest);
  // A mirror that changed the package after the catalogue listed it.
  cpSync(folders.newest, folders.tampered, { recursive: true });
  const changed = join(folders.tampered, 'probe-1.1.0.bin');
  const bytes = readFileSync(changed);
  bytes[bytes.length - 1] ^= 0x01;
  writeFileSync(changed, bytes);

  init(folders.otherVariant);
  release(folders.otherVariant, '3.0.0', 2);
  sign(folders.otherVariant);
  // Made ten days ago to last one: a mirror that stopped taking the maker's new catalogues.
  const past = { SOURCE_DATE_EPOCH: String(Math.floor(Date.now() / 1000) - 10 * DAY) };
  init(folders.expired, past);
  release(folders.expired, '1.0.0', 1, ['--expires', '1'], past);
  sign(folders.expired);
  return folders;
}

const catalogues = makeCatalogues();
// The test site: the page's files, the development key among the site's keys (it signs the
// packages), the catalogue's trusted root beside it, and catalogue/ served from the same origin.
const site = join(work, 'site');
cpSync(BUILT_SITE, site, { recursive: true });
rmSync(join(site, 'catalogue'), { recursive: true, force: true });
writeFileSync(join(site, 'keys/list.txt'), 'tolvane-development.pub\n');
cpSync(`${DEVELOPMENT_KEY}.pub`, join(site, 'keys/tolvane-development.pub'));
cpSync(join(catalogues.older, '1.root.json'), join(site, 'keys/catalogue-root.json'));
function serveCatalogue(folder) {
  rmSync(join(site, 'catalogue'), { recursive: true, force: true });
  cpSync(folder, join(site, 'catalogue'), { recursive: true });
}

process.env.TOLVANE_SITE = site;
const { chooseSimulated, deviceCounts, openPage, startBrowser, waitResult } = await import('./page_driver.mjs');

let session;
before(async () => { session = await startBrowser(); });
after(async () => {
  await session.close();
  rmSync(work, { recursive: true, force: true });
});

const STATE = 'tolvane-catalogue-state';
// A page with nothing kept from before (fresh), with what this browser kept, or with `kept` as
// what an earlier visit left; the simulated device with `fault`.
async function open({ fresh = true, kept = null, fault = 'none' } = {}) {
  let beforeLoad;
  if (kept !== null) beforeLoad = `localStorage.setItem(${JSON.stringify(STATE)}, ${JSON.stringify(kept)});`;
  else if (fresh) beforeLoad = () => localStorage.clear();
  const opened = await openPage(session, { beforeLoad });
  await chooseSimulated(opened.page, fault);
  await opened.page.locator('#update-latest:enabled').waitFor();
  return opened;
}

async function latest(page) {
  await page.click('#update-latest');
  const result = await waitResult(page);
  result.release = await page.textContent('#result-release');
  result.kept = await page.evaluate((key) => localStorage.getItem(key), STATE);
  return result;
}

describe('the latest firmware from the site\'s catalogue', () => {
  it('is offered only when the site ships a catalogue root', async () => {
    const { page } = await openPage(session);
    await page.locator('#update-latest').waitFor({ state: 'visible' });
    await page.route('**/keys/catalogue-root.json', (route) => route.fulfill({ status: 404, body: '' }));
    const answered = page.waitForResponse('**/keys/catalogue-root.json');
    await page.reload();
    await answered;
    await page.locator('#starting').waitFor({ state: 'hidden' });
    await page.evaluate(() => new Promise((done) => setTimeout(done, 100)));
    assert.equal(await page.isVisible('#update-latest'), false);
    await page.close();
  });

  it('takes the newest release on the stable channel for the device\'s variant, and names it', async () => {
    serveCatalogue(catalogues.newest);
    const { page, problems } = await open();
    // Every text the bar's line shows, in order, however fast the download is.
    await page.evaluate(() => {
      window.barTexts = [];
      new MutationObserver((changes) => {
        for (const change of changes) for (const node of change.addedNodes) window.barTexts.push(node.textContent);
      }).observe(document.getElementById('progress-text'), { childList: true });
    });
    const result = await latest(page);
    assert.equal(result.text, 'Upgrade Successful', result.cause);
    const texts = await page.evaluate(() => window.barTexts);
    const downloading = texts.filter((text) => text.startsWith('Downloading probe-1.1.0.bin: '));
    const percents = downloading.map((text) => Number(/^Downloading probe-1\.1\.0\.bin: (\d+) %$/.exec(text)[1]));
    assert.equal(percents.at(-1), 100, texts.join('\n'));
    assert.deepEqual(percents, [...new Set(percents)].sort((a, b) => a - b), 'once per percent, rising');
    // The download comes first; then the release's own run takes the bar over.
    const updating = texts.findIndex((text) => /^probe-1\.1\.0\.bin: \d+ %$/.test(text));
    assert.ok(updating > texts.lastIndexOf(downloading.at(-1)), texts.join('\n'));
    assert.ok(texts.slice(updating).includes('probe-1.1.0.bin: 100 %'), texts.join('\n'));
    assert.equal(result.release, 'Release 1.1.0 on "stable", from this site\'s catalogue (version 5): probe-1.1.0.bin');
    assert.match(result.signature, /^Signature: signed by "Tolvane development key - not for releases" \(key [0-9a-f]{16}\), version 1\.1\.0/);
    // One identify request for the choice, then the run itself.
    assert.deepEqual(deviceCounts(result.device), { ...deviceCounts(result.device), identifies: 2, begins: 1, verified: 'yes' });
    assert.match(result.device, /flash matches the package/);
    assert.deepEqual(JSON.parse(result.kept), { 'root-version': 1, 'catalogue-version': 5, installed: { 1: '1.1.0' } });
    assert.deepEqual(problems, []);
    await page.close();
  });

  const refusals = [
    { name: 'a catalogue older than one this browser has seen (rollback)', first: 'newest', folder: 'older',
      cause: /^the catalogue from http:\/\/localhost:\d+\/catalogue\/catalogue\.json is older \(version 2\) than the one this computer already has \(version 5\): someone may be holding back updates$/,
      device: { frames: 0 } },
    { name: 'a package changed after it was listed', folder: 'tampered',
      cause: /^http:\/\/localhost:\d+\/catalogue\/probe-1\.1\.0\.bin is not the file the catalogue lists \(its SHA-256 differs\): a mirror may be serving a changed file, or one of another release$/,
      device: { identifies: 1, begins: 0 } },
    { name: 'no release for the device\'s variant (wrong software)', folder: 'otherVariant',
      cause: /^the catalogue lists no release on the channel "stable" for .*0x01/, device: { identifies: 1, begins: 0 } },
    { name: 'an expired catalogue (indefinite freeze)', folder: 'expired',
      cause: /^the catalogue http:\/\/localhost:\d+\/catalogue\/catalogue\.json expired on \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ/,
      device: { frames: 0 } },
    { name: 'a release older than one this browser installed from the catalogue', folder: 'newest',
      kept: JSON.stringify({ 'root-version': 1, 'catalogue-version': 5, installed: { 1: '1.4.0' } }),
      cause: /^release 1\.1\.0 for .*0x01.* is older than 1\.4\.0, which this computer has already installed from the catalogue/,
      device: { identifies: 1, begins: 0 } },
    { name: 'a catalogue state in this browser that cannot be read', folder: 'newest', kept: '{"root-version": "one"',
      cause: /^the catalogue state this browser keeps cannot be used: .*it is not replaced silently$/, device: { frames: 0 } },
    { name: 'a device that does not identify itself', folder: 'newest', fault: 'silent', text: 'Communication Timeout',
      cause: /^the simulated device did not identify itself \(3 identify requests\): check that the device is on this port and running$/,
      device: { begins: 0 } },
  ];
  for (const { name, first, folder, kept, fault, text = 'Broken Update Package', cause, device } of refusals) {
    it(`refuses ${name}, and no begin reaches the device`, async () => {
      if (first) {
        // What this browser saw on an earlier visit stays with it.
        serveCatalogue(catalogues[first]);
        const earlier = await open();
        assert.equal((await latest(earlier.page)).text, 'Upgrade Successful');
        await earlier.page.close();
      }
      serveCatalogue(catalogues[folder]);
      const { page } = await open({ fresh: !first, kept: kept ?? null, fault });
      const before = await page.evaluate((key) => localStorage.getItem(key), STATE);
      const result = await latest(page);
      assert.equal(result.caption, 'Error');
      assert.equal(result.text, text);
      assert.match(result.cause, cause);
      assert.equal(result.release, '');
      const counts = deviceCounts(result.device);
      assert.deepEqual(counts, { ...counts, ...device }, result.device);
      // A refused catalogue leaves what this browser keeps as it was.
      if (device.frames === 0) assert.equal(result.kept, before);
      await page.close();
    });
  }

  it('withdraws the question on Stop without a message, and a new one after it runs as asked', async () => {
    serveCatalogue(catalogues.newest);
    const { page } = await open({ fault: 'silent' });
    await page.click('#update-latest');
    await page.waitForFunction(() => document.getElementById('latest-status').textContent.startsWith('Asking'));
    await page.click('#update');  // "Stop"
    assert.equal(await page.textContent('#update'), 'Update');
    await chooseSimulated(page, 'none');
    await page.locator('#update-latest:enabled').waitFor();
    const result = await latest(page);
    // The withdrawn question's late answer ended nothing: the one result is the new run's.
    assert.equal(result.text, 'Upgrade Successful', result.cause);
    assert.match(result.release, /^Release 1\.1\.0 on "stable"/);
    assert.match(result.device, /flash matches the package/);
    await page.close();
  });

  it('leaves nothing for axe-core to find with the catalogue offered and after a refusal', async () => {
    const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
    const tags = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];
    serveCatalogue(catalogues.tampered);
    const { page } = await open();
    const check = async () => {
      if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
      const found = await page.evaluate((only) => window.axe.run(document, { runOnly: { type: 'tag', values: only } })
        .then((r) => r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`)), tags);
      assert.deepEqual(found, []);
    };
    await check();
    await page.click('#update-latest');
    await page.locator('#result[open]').waitFor();
    await check();
    await page.close();
  });
});
