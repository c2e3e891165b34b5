// Prints the gzipped size of what each built page really loads in Chromium
// (HTML, scripts and style sheets; fonts and images listed apart).
//   node tests/browser/bundle-sizes.mjs
import { chromium } from 'playwright-core';
import { gzipSync } from 'node:zlib';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { readFile } from 'node:fs/promises';
import { startServer } from './server.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const build = resolve(here, '../../build');
// The main page inside the shell (stand-in shell): what the program's window loads.
const mockShell = await readFile(resolve(here, 'mock-shell.js'), 'utf8');
const server = await startServer(build);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;

for (const [name, path, inShell] of [
  ['index.html (main, in the shell)', '/', true],
  ['index.html (main, offline fixture)', '/'],
  ['widget.html', '/widget?widget_status=listening'],
  ['notification.html', '/notification']
]) {
  const page = await browser.newPage();
  if (inShell) await page.addInitScript({ content: mockShell });
  const sizes = { code: 0, other: 0, raw: 0 };
  const pending = [];
  page.on('response', (response) => {
    pending.push(
      response.body().then(
        (body) => {
          const gz = gzipSync(body, { level: 9 }).length;
          if (/\.(js|css|html)$|\/(widget|notification)?(\?.*)?$/.test(response.url())) {
            sizes.code += gz;
            sizes.raw += body.length;
          } else sizes.other += gz;
        },
        () => {}
      )
    );
  });
  await page.goto(`${server.url}${path}`, { waitUntil: 'networkidle' });
  await Promise.all(pending);
  console.log(
    `${name}: ${kib(sizes.code)} gzipped HTML+JS+CSS (${kib(sizes.raw)} raw); fonts/images ${kib(sizes.other)} gzipped`
  );
  await page.close();
}
await browser.close();
await server.close();
