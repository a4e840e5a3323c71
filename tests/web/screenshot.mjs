// Takes docs/tolvane-web.png: the page in mid-update against its simulated device.
//   node tests/web/screenshot.mjs        (after scripts/web-site.sh)
import { join } from 'node:path';

import { ROOT, SITE, chooseSimulated, openPage, startBrowser, waitResult } from './page_driver.mjs';

const session = await startBrowser();
try {
  const { page } = await openPage(session);
  await page.setViewportSize({ width: 900, height: 720 });
  await chooseSimulated(page);
  await page.setInputFiles('#package', join(SITE, 'sample/tolvane-sample.bin'));
  await page.click('#update');
  await page.waitForFunction(() => document.getElementById('progress').value >= 40);
  await page.screenshot({ path: join(ROOT, 'docs/tolvane-web.png') });
  await waitResult(page);
} finally {
  await session.close();
}
