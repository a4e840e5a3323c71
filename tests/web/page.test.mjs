// The page in a real browser: whole updates through its own controls against the simulated
// device, which runs in the page behind Web Serial's SerialPort interface.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';

import { chooseSimulated, deviceCounts, makePackages, openPage, runUpdate, startBrowser, waitResult } from './page_driver.mjs';

let session;
let packages;

before(async () => {
  session = await startBrowser();
  packages = makePackages({
    sample: { 1: ['random:96K:1', 'random:32K:2'], 2: ['random:64K:3'] },
    otherVariant: { 5: ['random:16K:1'] },
    long: { 1: ['random:640K:1'] },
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
      cause: /^the device stopped answering the identify request, before any of the image was acknowledged$/,
      device: { frames: 4, begins: 0 } },
    { name: 'a wrong digest', fault: 'wrong-digest', pieces: 'whole', text: 'Broken Update Package',
      device: { headers: 1, data: 0 } },
    { name: 'refuses to begin', fault: 'refuse-begin', pieces: 'whole', text: 'Operation Failed',
      device: { begins: 4, headers: 0 } },
    { name: 'refuses every verify', fault: 'refuse-verify', pieces: 'whole', text: 'Verification Error',
      device: { verifies: 7, verified: 'no' } },
    { name: 'acknowledges the wrong address', fault: 'wrong-echo', pieces: 'whole', text: 'Programming Error',
      device: { headers: 1, data: 9 } },  // the pause before the first data frame spends one of the nine
    { name: 'unplugged mid-transfer', fault: 'vanish', pieces: 'whole', text: 'Communication Error',
      cause: /^the port did not take the data frame for 0x[0-9A-F]{8} \(512 bytes\) in time, after \d+ of \d+ image bytes were acknowledged$/,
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
    assert.equal(await page.textContent('#progress-text'), 'dropped.bin');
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
