// Runs the page tests in Debian's Chromium against the built front end.
//   node tests/browser/run.mjs [filter]
// Screenshots go to $VOXMERIN_SCREENSHOTS (default: build-tests/screenshots).
import { chromium } from 'playwright-core';
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { startServer } from './server.mjs';
import { matchBaseline } from './baseline.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
const buildDir = join(root, 'build');
const shotsDir = process.env.VOXMERIN_SCREENSHOTS ?? join(root, 'build-tests', 'screenshots');
const filter = process.argv[2] ?? '';
const mockShell = await readFile(join(here, 'mock-shell.js'), 'utf8');

const tests = [];
export function test(name, fn) {
  tests.push({ name, fn });
}

for (const file of [
  'widget.spec.mjs',
  'notification.spec.mjs',
  'pages.spec.mjs',
  'components.spec.mjs',
  'main-window.spec.mjs',
  'sections.spec.mjs',
  'layout.spec.mjs'
]) {
  const mod = await import(join(here, file));
  mod.default(test);
}

await mkdir(shotsDir, { recursive: true });
// The harness page for the shared controls and dialogs.
await build({ configFile: join(here, 'fixtures', 'vite.config.mjs') });
const server = await startServer(buildDir);
const fixtures = await startServer(join(root, 'build-tests', 'fixtures'));
const profile = await mkdtemp(join(tmpdir(), 'voxmerin-chromium-'));
const browser = await chromium.launch({
  executablePath: process.env.VOXMERIN_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync'
  ],
  // launch() gives every run a fresh temporary profile of its own.
  env: { ...process.env, TMPDIR: profile }
});

let passed = 0;
let failed = 0;
for (const t of tests) {
  if (filter && !t.name.includes(filter)) continue;
  // Dates show in one time zone everywhere; the pages may use the clipboard.
  const context = await browser.newContext({ viewport: { width: 392, height: 300 }, timezoneId: 'UTC' });
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  // Only the local server is reachable.
  await context.route(/^(?!http:\/\/127\.0\.0\.1)/, (route) => route.abort());
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const helpers = {
    url: server.url,
    harness: (query) => `${fixtures.url}/index.html?${query}`,
    page,
    errors,
    /** Installs the stand-in shell before the page's scripts run. */
    async shell(setup = '') {
      await page.addInitScript({ content: `${mockShell}\n${setup}` });
    },
    async shot(name, locator) {
      const path = join(shotsDir, `${name}.png`);
      await (locator ?? page).screenshot({ path });
      return path;
    },
    /**
     * A screenshot that must match its reviewed baseline (baselines/<name>.png);
     * `transparent` keeps what a transparent window leaves uncovered transparent.
     */
    async baseline(name, locator, { transparent = false } = {}) {
      // Transitions that are still running (a fade that started a moment ago
      // on a loaded machine) finish first; endless ones (spinners) do not count.
      await page.waitForFunction(() =>
        document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity)
      );
      const png = await (locator ?? page).screenshot({ animations: 'disabled', caret: 'hide', omitBackground: transparent });
      await writeFile(join(shotsDir, `${name}.png`), png);
      await matchBaseline(join(here, 'baselines'), name, png, shotsDir);
    }
  };
  const started = Date.now();
  try {
    await t.fn(helpers);
    if (errors.length) throw new Error(`page errors: ${errors.join('; ')}`);
    passed += 1;
    console.log(`ok   ${t.name} (${Date.now() - started} ms)`);
  } catch (e) {
    failed += 1;
    console.log(
      `FAIL ${t.name}\n     ${String(e?.stack ?? e)
        .split('\n')
        .slice(0, 6)
        .join('\n     ')}`
    );
  } finally {
    await context.close();
  }
}

await browser.close();
await server.close();
await fixtures.close();
await rm(profile, { recursive: true, force: true });
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
