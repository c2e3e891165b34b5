// Renders voxmerin.svg into the PNG window icons beside it with Debian's
// Chromium (the front end's playwright-core drives it). Run after changing the
// drawing, then look at the files and commit them:
//   third_party/node/bin/node apps/desktop/icons/render.mjs
import { createRequire } from 'node:module';
import { readFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, '../frontend/package.json'));
const { chromium } = require('playwright-core');

const svg = await readFile(join(here, 'voxmerin.svg'), 'utf8');
const browser = await chromium.launch({
  executablePath: process.env.VOXMERIN_CHROMIUM ?? '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu']
});
for (const [name, size] of [['32x32.png', 32], ['128x128.png', 128], ['128x128@2x.png', 256]]) {
  const page = await browser.newPage({ viewport: { width: size, height: size } });
  const sized = svg.replace('width="256" height="256"', `width="${size}" height="${size}"`);
  await page.setContent(`<html><body style="margin:0;background:transparent">${sized}</body></html>`);
  await page.screenshot({ path: join(here, name), omitBackground: true, clip: { x: 0, y: 0, width: size, height: size } });
  await page.close();
}
await browser.close();
