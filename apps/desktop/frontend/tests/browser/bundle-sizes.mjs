// Prints the gzipped size of what each built page really loads in Chromium
// (HTML, scripts and style sheets; fonts and images listed apart).
//   node tests/browser/bundle-sizes.mjs
import { chromium } from 'playwright-core';
import { gzipSync } from 'node:zlib';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer } from './server.mjs';

const build = resolve(dirname(fileURLToPath(import.meta.url)), '../../build');
const server = await startServer(build);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;

for (const [name, path] of [
  ['index.html (main)', '/'],
  ['widget.html', '/widget?widget_status=listening'],
  ['notification.html', '/notification']
]) {
  const page = await browser.newPage();
  const sizes = { code: 0, other: 0, raw: 0 };
  const pending = [];
  page.on('response', (response) => {
    pending.push(
      response.body().then((body) => {
        const gz = gzipSync(body, { level: 9 }).length;
        if (/\.(js|css|html)$|\/(widget|notification)?(\?.*)?$/.test(response.url())) {
          sizes.code += gz;
          sizes.raw += body.length;
        } else sizes.other += gz;
      }, () => {})
    );
  });
  await page.goto(`${server.url}${path}`, { waitUntil: 'networkidle' });
  await Promise.all(pending);
  console.log(`${name}: ${kib(sizes.code)} gzipped HTML+JS+CSS (${kib(sizes.raw)} raw); fonts/images ${kib(sizes.other)} gzipped`);
  await page.close();
}
await browser.close();
await server.close();
