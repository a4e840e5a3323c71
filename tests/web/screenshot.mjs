// Takes docs/tolvane-web.png: the page in mid-update against its simulated device.
//   node tests/web/screenshot.mjs        (after scripts/web-site.sh)
import { join } from 'node:path';

import { ROOT, SITE, chooseSimulated, openPage, startBrowser, trustKeys, waitResult } from './page_driver.mjs';

const session = await startBrowser();
try {
  const { page } = await openPage(session);
  await page.setViewportSize({ width: 900, height: 860 });
  await chooseSimulated(page);
  // The signed sample, with the development key trusted as a person trying the page would.
  await trustKeys(page, [join(SITE, 'sample/tolvane-development.pub')]);
  await page.setInputFiles('#package', [join(SITE, 'sample/tolvane-sample.bin'), join(SITE, 'sample/tolvane-sample.bin.sig')]);
  await page.click('#update');
  await page.waitForFunction(() => document.getElementById('progress').value >= 40);
  await page.screenshot({ path: join(ROOT, 'docs/tolvane-web.png') });
  await waitResult(page);
} finally {
  await session.close();
}
