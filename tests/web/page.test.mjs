// The page in a real browser: whole updates through its own controls against the simulated
// device, which runs in the page behind Web Serial's SerialPort interface.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  NATIVE, ROOT, SITE, chooseSimulated, deviceCounts, makePackages, openPage, runUpdate, startBrowser, trustKeys,
  waitResult,
} from './page_driver.mjs';

let session;
let packages;

before(async () => {
  session = await startBrowser();
  packages = makePackages({
    sample: { 1: ['random:96K:1', 'random:32K:2'], 2: ['random:64K:3'] },
    otherVariant: { 5: ['random:16K:1'] },
    long: { 1: ['random:640K:1'] },
    sixRegions: { 1: ['--allow-more-regions', ...[1, 2, 3, 4, 5, 6].map((seed) => `random:1K:${seed}`)] },
  });
});
after(() => session.close());

async function ready(fault, pieces, pkg = packages.sample, options) {
  const opened = await openPage(session, options);
  await chooseSimulated(opened.page, fault, pieces);
  await opened.page.setInputFiles('#package', pkg);
  return opened;
}

describe('updates through the page', () => {
  const cases = [
    { name: 'a healthy device', fault: 'none', pieces: 'whole', text: 'Upgrade Successful',
      device: { begins: 1, verifies: 1, verified: 'yes' } },
    { name: 'replies one byte at a time', fault: 'none', pieces: 'bytes', text: 'Upgrade Successful',
      device: { verified: 'yes' } },
    { name: 'replies cut in halves', fault: 'none', pieces: 'halves', text: 'Upgrade Successful',
      device: { verified: 'yes' } },
    { name: 'a late reply and its resend handed over together', fault: 'late-reply', pieces: 'batched',
      text: 'Upgrade Successful', device: { verified: 'yes' } },
    { name: 'verify refused, the device restarts', fault: 'restart-on-verify', pieces: 'whole',
      text: 'Upgrade Successful', device: { verifies: 2, verified: 'yes' } },
    { name: 'a silent device', fault: 'silent', pieces: 'whole', text: 'Communication Timeout',
      cause: /^the device stopped answering the identify request, before any of the image was acknowledged; it was sent 4 times: check that the device is on this port and running$/,
      device: { frames: 4, begins: 0 } },
    { name: 'a wrong digest', fault: 'wrong-digest', pieces: 'whole', text: 'Broken Update Package',
      cause: /^the device reported the MD5 [0-9a-f]{32} for region 1 \(98304 bytes at 0x[0-9A-F]{8}\), but the package's data for it has the MD5 [0-9a-f]{32}; check the package with tolvane-mkimage info$/,
      device: { headers: 1, data: 0 } },
    { name: 'refuses to begin', fault: 'refuse-begin', pieces: 'whole', text: 'Operation Failed',
      cause: /^the device refused the begin request 4 times \(status 1\): it did not start an update; restart the device and try again$/,
      device: { begins: 4, headers: 0 } },
    { name: 'refuses every verify', fault: 'refuse-verify', pieces: 'whole', text: 'Verification Error',
      cause: /^the device refused the verify request 7 times \(last status 1\), and the port was closed and opened again after each of the first 6: the device did not confirm what it was sent; update it again$/,
      device: { verifies: 7, verified: 'no' } },
    { name: 'acknowledges the wrong address', fault: 'wrong-echo', pieces: 'whole', text: 'Programming Error',
      cause: /^the device acknowledged the data frame for 0x([0-9A-F]{8}) \(512 bytes\) with the address 0x[0-9A-F]{8} 9 times: its acknowledgements do not match the frames sent; check that the device on this port is a Quarnel device and restart it$/,
      device: { headers: 1, data: 9 } },  // the pause before the first data frame spends one of the nine
    { name: 'unplugged mid-transfer', fault: 'vanish', pieces: 'whole', text: 'Communication Error',
      cause: /^the port went away \(device unplugged\?\) while sending the data frame for 0x[0-9A-F]{8} \(512 bytes\), after \d+ of \d+ image bytes were acknowledged$/,
      device: { verifies: 0 } },
    { name: 'a port another program holds', fault: 'busy', pieces: 'whole', text: 'Error Opening Port',
      cause: /^cannot open the simulated device: Failed to open serial port\. Another program or browser tab may be using the port\.$/,
      device: { frames: 0 } },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const { page, problems } = await ready(c.fault, c.pieces);
      const result = await runUpdate(page);
      assert.equal(result.text, c.text);
      assert.equal(result.caption, c.text === 'Upgrade Successful' ? 'Info' : 'Error');
      if (c.cause) assert.match(result.cause, c.cause);
      const counts = deviceCounts(result.device);
      for (const [name, value] of Object.entries(c.device)) assert.equal(counts[name], value, `${name} in ${result.device}`);
      if (c.text === 'Upgrade Successful') assert.match(result.device, /flash matches the package$/);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }

  it('refuses a package with no section for the device before it begins', async () => {
    const { page } = await ready('none', 'whole', packages.otherVariant);
    const result = await runUpdate(page);
    assert.equal(result.text, 'Broken Update Package');
    assert.match(result.cause, /holds sections for variants 0x05; the device is variant 0x01$/);
    const counts = deviceCounts(result.device);
    assert.equal(counts.identifies, 1);
    assert.equal(counts.begins, 0);
    await page.close();
  });

  it('refuses an image of more regions than one update sends before it begins, and says why', async () => {
    const { page } = await ready('none', 'whole', packages.sixRegions);
    const result = await runUpdate(page);
    assert.equal(result.text, 'Broken Update Package');
    assert.match(result.cause,
      / was not sent: the image has 6 regions; one update can send at most five \(tolvane-flash --allow-more-regions sends it anyway\)$/);
    const counts = deviceCounts(result.device);
    assert.equal(counts.identifies, 1);
    assert.equal(counts.begins, 0);
    await page.close();
  });

  // Starts a long update and presses Stop a tenth of the way in; returns once it is withdrawn.
  async function stopMidway() {
    const opened = await ready('none', 'whole', packages.long);
    await opened.page.click('#update');
    await opened.page.waitForFunction(() => document.getElementById('progress').value >= 10);
    await opened.page.click('#update');
    assert.equal(await opened.page.textContent('#update'), 'Update');
    await opened.page.waitForFunction(() => document.getElementById('progress').value === 0);
    return opened;
  }

  it('withdraws on Stop without a message, then updates the same device', async () => {
    const { page } = await stopMidway();
    await page.waitForTimeout(1500);  // long enough for a result, had Stop posted one
    assert.equal(await page.locator('#result').evaluate((d) => d.open), false);
    const result = await runUpdate(page);
    assert.equal(result.text, 'Upgrade Successful');
    assert.match(result.device, /begins=2 .*verified=yes; flash matches the package$/);
    await page.close();
  });

  it('gives a stopped run\'s device a fresh start when its fault changes', async () => {
    const { page } = await stopMidway();
    await page.selectOption('#sim-fault', 'refuse-begin');
    const result = await runUpdate(page);
    assert.equal(result.text, 'Operation Failed');
    assert.match(result.device, /identifies=1 begins=4 /);
    await page.close();
  });

  it('keeps its timing while the tab is hidden', async () => {
    // A silent device first: four identify requests a second apart must still end within
    // seconds, which a hidden page's slowed timers would stretch; then a whole transfer.
    for (const [fault, text] of [['silent', 'Communication Timeout'], ['none', 'Upgrade Successful']]) {
      const { page } = await ready(fault, 'whole');
      await page.click('#update');
      const cover = await session.coverTab();
      assert.equal(await page.evaluate(() => document.visibilityState), 'hidden');
      await page.locator('#result[open]').waitFor({ state: 'attached', timeout: 60000 });
      assert.equal(await page.evaluate(() => document.visibilityState), 'hidden');
      await cover.close();
      await page.bringToFront();
      const result = await waitResult(page);
      assert.equal(result.text, text);
      await page.close();
    }
  });
});

describe('choosing the package', () => {
  it('takes a package dropped on the page', async () => {
    const { page } = await openPage(session);
    await chooseSimulated(page);
    const bytes = [...readFileSync(packages.sample)];
    const dataTransfer = await page.evaluateHandle((content) => {
      const transfer = new DataTransfer();
      transfer.items.add(new File([new Uint8Array(content)], 'dropped.bin'));
      return transfer;
    }, bytes);
    await page.dispatchEvent('#drop', 'drop', { dataTransfer });
    await page.locator('#package:enabled').waitFor();  // the file is read
    assert.equal(await page.textContent('#progress-text'), 'dropped.bin');
    // The chooser's own text stays "No file chosen" after a drop; the page says what it took.
    assert.equal(await page.textContent('#package-chosen'), 'Chosen: dropped.bin');
    const result = await runUpdate(page);
    assert.equal(result.text, 'Upgrade Successful');
    assert.match(result.device, /flash matches the package$/);
    await page.close();
  });
});

describe('a browser without Web Serial', () => {
  it('says so, points to the installed programs, and still updates the simulated device', async () => {
    const { page } = await ready('none', 'whole', packages.sample, {
      beforeLoad: () => { delete Navigator.prototype.serial; },
    });
    assert.equal(await page.isVisible('#no-serial'), true);
    assert.match(await page.textContent('#no-serial'), /install Tolvane for Windows or\s+Linux/);
    assert.equal(await page.isDisabled('#choose-port'), true);
    const result = await runUpdate(page);
    assert.equal(result.text, 'Upgrade Successful');
    await page.close();
  });
});

describe('a browser without Web Serial in its workers', () => {
  it('says the page carries a port\'s bytes, and still updates the simulated device from the worker', async () => {
    const worker = readFileSync(join(SITE, 'core-worker.js'), 'utf8');
    const { page } = await ready('none', 'whole', packages.sample, {
      routes: { 'core-worker.js': `delete WorkerNavigator.prototype.serial;\n${worker}` },
    });
    assert.equal(await page.isVisible('#relay-note'), true);
    assert.equal(await page.isDisabled('#choose-port'), false);
    const result = await runUpdate(page);
    assert.equal(result.text, 'Upgrade Successful');
    await page.close();
  });

  it('says nothing of the kind where the workers have it', async () => {
    const { page } = await openPage(session);
    assert.equal(await page.isVisible('#relay-note'), false);
    await page.close();
  });
});

describe('signed packages', () => {
  const FIXTURES = join(ROOT, 'tests/fixtures/signing');
  const DEVELOPMENT = join(FIXTURES, 'tolvane-development');
  const mkimage = join(NATIVE, 'tools/tolvane-mkimage');
  const missing = existsSync(`${DEVELOPMENT}.key`) ? false : `${DEVELOPMENT}.key is not there`;
  const SIGNED_AT = '1797465600';  // 2026-12-17: the date every signature here states
  const file = (name, bytes) => ({ name, mimeType: 'application/octet-stream', buffer: Buffer.from(bytes) });
  const literal = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  let f;  // the files the cases hand to the page

  // Who a key file names, as the page quotes a signer: "NAME" (key ID).
  function signer(publicKeyText) {
    const name = /^name:\s*(.*?)\s*$/m.exec(publicKeyText)[1];
    const point = /^p256:\s*([0-9a-fA-F]{130})\s*$/m.exec(publicKeyText)[1];
    const id = createHash('sha256').update(Buffer.from(point, 'hex')).digest('hex').slice(0, 16);
    return { id, quoted: `"${name}" (key ${id})`, name };
  }

  before(() => {
    if (missing) return;
    const dir = mkdtempSync(join(tmpdir(), 'tolvane-web-signed-'));
    const built = makePackages({
      signed: { 1: ['random:48K:11'] },
      other: { 1: ['random:16K:12'] },
      plain: { 1: ['random:16K:13'] },
    });
    const env = { ...process.env, SOURCE_DATE_EPOCH: SIGNED_AT };
    const sign = (key, path, version) => {
      execFileSync(mkimage, ['sign', '--key', key, '--version', version, path], { env });
      return readFileSync(`${path}.sig`);
    };
    execFileSync(mkimage, ['keygen', '--name', 'Another maker', '-o', join(dir, 'another')]);
    const byAnotherCopy = join(dir, 'signed.bin');
    copyFileSync(built.signed, byAnotherCopy);
    const developmentPub = readFileSync(`${DEVELOPMENT}.pub`, 'utf8');
    const signed = readFileSync(built.signed);
    const signedSig = sign(`${DEVELOPMENT}.key`, built.signed, '2.0.1');
    const flipped = Buffer.from(signed);
    flipped[flipped.length - 1] ^= 0x01;  // in the last section's data: the header checks still pass
    const forged = Buffer.from(signedSig);
    forged[forged.length - 1] ^= 0x01;    // in s
    f = {
      development: signer(developmentPub),
      another: signer(readFileSync(join(dir, 'another.pub'), 'utf8')),
      developmentPub: file('tolvane-development.pub', developmentPub),
      revokedPub: file('revoked.pub', `${developmentPub}revoked: 2026-12-01 key exposed\n`),
      anotherPub: file('another.pub', readFileSync(join(dir, 'another.pub'))),
      signed: file('signed.bin', signed),
      signedSig: file('signed.bin.sig', signedSig),
      flipped: file('flipped.bin', flipped),
      flippedSig: file('flipped.bin.sig', signedSig),
      otherSigAsSigned: file('signed.bin.sig', sign(`${DEVELOPMENT}.key`, built.other, '2.0.2')),
      byAnother: file('signed.bin.sig', sign(join(dir, 'another.key'), byAnotherCopy, '2.0.1')),
      truncated: file('signed.bin.sig', signedSig.subarray(0, signedSig.length - 10)),
      garbled: file('signed.bin.sig', 'not a signature\n'),
      forged: file('signed.bin.sig', forged),
      plain: file('plain.bin', readFileSync(built.plain)),
      otherSig: file('other.bin.sig', readFileSync(`${built.other}.sig`)),
      signedLength: signedSig.length,
    };
  });

  // Chooses each set of files in turn with the package chooser, or drops them on the page.
  async function hand(page, choices, by) {
    for (const files of choices) {
      if (by === 'drop') {
        const dataTransfer = await page.evaluateHandle((content) => {
          const transfer = new DataTransfer();
          for (const { name, bytes } of content) transfer.items.add(new File([new Uint8Array(bytes)], name));
          return transfer;
        }, files.map(({ name, buffer }) => ({ name, bytes: [...buffer] })));
        await page.dispatchEvent('#drop', 'drop', { dataTransfer });
      } else {
        await page.setInputFiles('#package', files);
      }
      // The chooser is taken again once the page has read what it was handed.
      await page.locator('#package:enabled').waitFor();
    }
  }

  // Each case: the keys trusted, "Require a signature", the files handed over; the result,
  // and the signature line beside it or the refusal's cause. A refusal comes before any port
  // is opened: the simulated device is never asked to open, and sees no byte.
  const refused = 'Broken Update Package';
  const cases = [
    { name: 'signed, the development key trusted', keys: ['developmentPub'], choices: [['signed', 'signedSig']],
      pairing: () => /^Signature: signed\.bin\.sig\.$/,
      signature: () => new RegExp(`^Signature: signed by ${literal(f.development.quoted)}, version 2\\.0\\.1, 2026-12-17$`) },
    { name: 'signed, the signature chosen after the package', keys: ['developmentPub'],
      choices: [['signed'], ['signedSig']], pairing: () => /^Signature: signed\.bin\.sig\.$/,
      signature: () => /^Signature: signed by .*, version 2\.0\.1, 2026-12-17$/ },
    { name: 'signed, both dropped on the page', keys: ['developmentPub'], choices: [['signedSig', 'signed']], by: 'drop',
      signature: () => /^Signature: signed by .*, version 2\.0\.1, 2026-12-17$/ },
    { name: 'signed, the development key not added', keys: [], choices: [['signed', 'signedSig']],
      cause: () => new RegExp(`^signed\\.bin\\.sig is signed by key ${f.development.id}, which is not among the trusted keys$`) },
    { name: 'signed by another key', keys: ['developmentPub'], choices: [['signed', 'byAnother']],
      cause: () => new RegExp(`^signed\\.bin\\.sig is signed by key ${f.another.id}, which is not among the trusted keys$`) },
    { name: 'signed with a revoked key', keys: ['revokedPub'], choices: [['signed', 'signedSig']],
      cause: () => new RegExp(`^signed\\.bin\\.sig is signed by ${literal(f.development.quoted)}, a key that has been ` +
        'revoked \\(2026-12-01 key exposed\\)$') },
    { name: 'one byte of the package changed after signing', keys: ['developmentPub'],
      choices: [['flipped', 'flippedSig']],
      cause: () => new RegExp(`^flipped\\.bin is not the file ${literal(f.development.quoted)} signed: it was changed ` +
        'after signing, or flipped\\.bin\\.sig belongs to another package$') },
    { name: 'the signature of another package', keys: ['developmentPub'], choices: [['signed', 'otherSigAsSigned']],
      cause: () => new RegExp(`^signed\\.bin is not the file ${literal(f.development.quoted)} signed: it was changed ` +
        'after signing, or signed\\.bin\\.sig belongs to another package$') },
    { name: 'a truncated signature', keys: ['developmentPub'], choices: [['signed', 'truncated']],
      cause: () => new RegExp(`^signed\\.bin\\.sig is not a signature this program can read: it is ${f.signedLength - 10} ` +
        `bytes long where its contents make ${f.signedLength}$`) },
    { name: 'a garbled signature file', keys: ['developmentPub'], choices: [['signed', 'garbled']],
      cause: () => /^signed\.bin\.sig is not a signature this program can read: it does not start with the tag "TLVSIG"$/ },
    { name: 'a damaged signature value', keys: ['developmentPub'], choices: [['signed', 'forged']],
      cause: () => new RegExp(`^the signature in signed\\.bin\\.sig was not made by ${literal(f.development.quoted)}, ` +
        'as it claims: it was damaged or forged$') },
    { name: 'not signed', keys: ['developmentPub'], choices: [['plain']],
      pairing: () => /^No signature: plain\.bin\.sig was not given/, signature: () => /^Signature: not signed$/ },
    { name: 'not signed, a signature required', keys: ['developmentPub'], require: true, choices: [['plain']],
      cause: () => /^plain\.bin is not signed \(there is no plain\.bin\.sig\), and "Require a signature" requires a signature$/ },
    { name: 'another package\'s signature under its own name is not used', keys: ['developmentPub'],
      choices: [['plain', 'otherSig']],
      pairing: () => /other\.bin\.sig is not used: the signature of plain\.bin is plain\.bin\.sig\.$/,
      signature: () => /^Signature: not signed$/ },
  ];
  for (const c of cases) {
    it(c.name, { skip: missing }, async () => {
      const { page, problems } = await openPage(session);
      await chooseSimulated(page);
      if (c.keys.length) await trustKeys(page, c.keys.map((key) => f[key]));
      if (c.require) await page.check('#require-signature');
      await hand(page, c.choices.map((names) => names.map((name) => f[name])), c.by);
      if (c.pairing) assert.match(await page.textContent('#signature-file'), c.pairing());
      const result = await runUpdate(page);
      const counts = deviceCounts(result.device);
      if (c.cause) {
        assert.equal(result.text, refused);
        assert.equal(result.caption, 'Error');
        assert.match(result.cause, c.cause());
        assert.equal(result.signature, '');
        assert.equal(counts.opens, 0, result.device);
        assert.equal(counts.frames, 0, result.device);
      } else {
        assert.equal(result.text, 'Upgrade Successful', result.cause);
        assert.match(result.signature, c.signature());
        assert.match(result.device, /verified=yes; flash matches the package$/);
      }
      assert.deepEqual(problems, []);
      await page.close();
    });
  }

  it('trusts the keys that come with the site, and no key file that is not a key', { skip: missing }, async () => {
    const { page, problems } = await openPage(session, {
      routes: {
        'keys/list.txt': 'release.pub\nbroken.pub\nabsent.pub\n../outside.pub\n',
        'keys/release.pub': f.anotherPub.buffer,
        'keys/broken.pub': 'tolvane-public-key 1\nname: Broken\n',
      },
    });
    await chooseSimulated(page);
    await page.waitForFunction(() => document.getElementById('trusted-keys').childElementCount > 0);
    assert.equal(await page.textContent('#trusted-keys'), `Trusted: ${f.another.quoted}, comes with this site`);
    const siteProblems = await page.locator('#trust-problems li').allTextContents();
    assert.deepEqual(siteProblems, [
      'A key that comes with this site is passed over: keys/absent.pub: the site answers 404 Not Found',
      'A key that comes with this site is passed over: keys/broken.pub: its "p256:" is not a public point (04 and 128 hex digits)',
    ]);
    await trustKeys(page, [file('junk.pub', 'not a key\n')]);
    assert.equal(await page.textContent('#trusted-keys'), `Trusted: ${f.another.quoted}, comes with this site`);
    assert.match(await page.textContent('#trust-problems'), /Not trusted: junk\.pub: it does not start with "tolvane-public-key 1"/);
    await hand(page, [[f.signed, f.byAnother]]);
    const result = await runUpdate(page);
    assert.equal(result.text, 'Upgrade Successful', result.cause);
    assert.match(result.signature, new RegExp(`^Signature: signed by ${literal(f.another.quoted)}, version 2\\.0\\.1, 2026-12-17$`));
    assert.deepEqual(problems, []);
    await page.close();
  });

  // The same package signed by each platform's cryptography, checked by the browser's.
  const signatures = [
    { name: 'OpenSSL', file: 'sample.bin.sig' },
    { name: 'CNG', file: 'cng-made.sig' },
    { name: 'WebCrypto', file: 'webcrypto-made.sig' },
  ];
  for (const made of signatures) {
    const path = join(FIXTURES, made.file);
    const skip = missing || (existsSync(path) ? false : `tests/fixtures/signing/${made.file} is not there`);
    it(`takes the sample package signed by ${made.name}`, { skip }, async () => {
      const { page } = await openPage(session);
      await chooseSimulated(page);
      await trustKeys(page, [`${DEVELOPMENT}.pub`]);
      await hand(page, [[file('sample.bin', readFileSync(join(FIXTURES, 'sample.bin'))),
        file('sample.bin.sig', readFileSync(path))]]);
      const result = await runUpdate(page);
      assert.equal(result.text, 'Upgrade Successful', result.cause);
      assert.match(result.signature,
        new RegExp(`^Signature: signed by ${literal(f.development.quoted)}, version 1\\.4\\.2-sample, 2026-12-17$`));
      await page.close();
    });
  }

  const offered = join(SITE, 'sample');
  const notOffered = existsSync(join(offered, 'tolvane-sample.bin.sig')) ? false : 'the site offers no signed sample';
  it('takes the sample the site offers, with its signature and the key beside it', { skip: notOffered }, async () => {
    const { page } = await openPage(session);
    await chooseSimulated(page);
    for (const link of ['tolvane-sample.bin', 'tolvane-sample.bin.sig', 'tolvane-development.pub']) {
      assert.equal(await page.locator(`a[href="sample/${link}"]`).count(), 1, link);
    }
    await trustKeys(page, [join(offered, 'tolvane-development.pub')]);
    await page.setInputFiles('#package', ['tolvane-sample.bin', 'tolvane-sample.bin.sig'].map((name) => join(offered, name)));
    const result = await runUpdate(page);
    assert.equal(result.text, 'Upgrade Successful', result.cause);
    assert.match(result.signature, /^Signature: signed by "Tolvane development key - not for releases" \(key [0-9a-f]{16}\), /);
    await page.close();
  });
});

describe('when the updater cannot start', () => {
  // Each case spoils one part of the site as a broken host or a stale cache might.
  const cases = [
    { name: 'the core worker does not load', route: 'core-worker.js', answer: { status: 404, body: '' },
      says: /^The updater could not start: the core worker \(core-worker\.js\) did not load/ },
    { name: 'the WebAssembly module cannot start', route: 'tolvane.wasm',
      answer: { status: 200, contentType: 'application/wasm', body: 'not a module' },
      says: /^The updater could not start: (its|the simulated device's) WebAssembly module did not start \(.+\)\./ },
    { name: 'the module never arrives', route: 'tolvane.wasm', answer: null, clock: true,
      says: /^The updater could not start: the core worker got no answer in time: the WebAssembly module did not load or start\./ },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const page = await session.context.newPage();
      // The time limit runs on the page's clock, which the test moves on.
      if (c.clock) await page.clock.install();
      await page.route(`${session.url}${c.route}`, (route) => (c.answer ? route.fulfill(c.answer) : undefined));
      await page.goto(session.url);
      if (c.clock) {
        await page.waitForFunction(() => document.getElementById('starting').textContent === 'Starting the updater…');
        await page.clock.runFor(31000);
      }
      await page.waitForFunction(() => document.getElementById('starting').textContent.startsWith('The updater could not start'));
      const text = await page.textContent('#starting');
      assert.match(text, c.says);
      assert.match(text, /Reload the page; if this happens again, the site is incomplete or damaged: ask whoever hosts it\.$/);
      assert.equal(await page.isVisible('#starting'), true);
      assert.equal(await page.isDisabled('#update'), true);
      await page.close();
    });
  }
});

describe('usable by everyone', () => {
  const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
  const WCAG21_A_AA = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];

  // What axe-core finds against WCAG 2.1 A and AA, as "rule: the elements" lines.
  async function violations(page) {
    if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
    const found = await page.evaluate((tags) => window.axe.run(document, { runOnly: { type: 'tag', values: tags } })
      .then((r) => r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`)), WCAG21_A_AA);
    return found;
  }

  it('has nothing axe-core finds on load, mid-update and with each kind of result', async () => {
    const { page } = await ready('none', 'whole', packages.long);
    assert.deepEqual(await violations(page), [], 'on load');
    await page.click('#update');
    await page.waitForFunction(() => document.getElementById('progress').value >= 5);
    assert.deepEqual(await violations(page), [], 'mid-update');
    await page.locator('#result[open]').waitFor({ timeout: 90000 });
    assert.deepEqual(await violations(page), [], 'Upgrade Successful');
    await page.click('#result-ok');
    // A failure with its cause, and a refusal before the port opens.
    for (const [fault, text] of [['silent', 'Communication Timeout'], ['busy', 'Error Opening Port']]) {
      await page.selectOption('#sim-fault', fault);
      await page.click('#update');
      await page.locator('#result[open]').waitFor({ timeout: 30000 });
      assert.equal(await page.textContent('#result-text'), text);
      assert.deepEqual(await violations(page), [], text);
      await page.click('#result-ok');
    }
    await page.check('#require-signature');
    await page.click('#update');
    await page.locator('#result[open]').waitFor({ timeout: 30000 });
    assert.match(await page.textContent('#result-cause'), /requires a signature$/);
    assert.deepEqual(await violations(page), [], 'a refused package');
    await page.close();
  });

  it('runs a whole update by keyboard alone, with visible focus, a progress bar and the result announced', async () => {
    const { page } = await openPage(session);
    await chooseSimulated(page);
    await page.evaluate(() => document.activeElement.blur());
    // Tab to a control; every stop on the way shows where the focus is.
    async function tabTo(id) {
      for (let presses = 0; presses < 30; ++presses) {
        await page.keyboard.press('Tab');
        const focus = await page.evaluate(() => {
          const element = document.activeElement;
          const style = getComputedStyle(element);
          return { id: element.id, outline: style.outlineStyle, width: parseFloat(style.outlineWidth) };
        });
        assert.notEqual(focus.outline, 'none', `focus on #${focus.id} is not shown`);
        assert.ok(focus.width >= 2, `focus on #${focus.id}: ${focus.width}px`);
        if (focus.id === id) return;
      }
      assert.fail(`#${id} is not reached by Tab`);
    }
    await tabTo('package');
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.keyboard.press('Space')]);
    await chooser.setFiles(packages.long);
    await page.locator('#package:enabled').waitFor();
    assert.equal(await page.textContent('#package-chosen'), `Chosen: ${packages.long.split('/').at(-1)}`);
    await tabTo('update');
    await page.keyboard.press('Enter');
    const bar = page.getByRole('progressbar', { name: 'Update progress' });
    await page.waitForFunction(() => document.getElementById('progress').value >= 5);
    assert.ok(Number(await bar.evaluate((element) => element.value)) >= 5);
    assert.match(await page.textContent('#update'), /^Stop$/);
    const dialog = page.getByRole('dialog', { name: 'Info Upgrade Successful' });
    await dialog.waitFor({ timeout: 90000 });
    assert.equal(await page.getAttribute('#announce', 'aria-live'), 'assertive');
    assert.equal(await page.textContent('#announce'), 'Info: Upgrade Successful.');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'result-ok');
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'hidden' });
    await page.waitForFunction(() => document.getElementById('sim-status').textContent !== '');
    // A new run clears what the last one said.
    await page.selectOption('#sim-fault', 'silent');
    await page.focus('#update');
    await page.keyboard.press('Enter');
    assert.equal(await page.textContent('#sim-status'), '');
    assert.equal(await page.textContent('#announce'), '');
    await page.getByRole('dialog', { name: 'Error Communication Timeout' }).waitFor({ timeout: 30000 });
    await page.close();
  });
});
