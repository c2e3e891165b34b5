// Measures the main window page's first render in Chromium: first contentful
// paint, the frame drawn (sidebar in the page) and the overview's figures
// shown; inside a stand-in shell that answers at once, and in the offline
// fixture (which answers after its 120 ms delay). Median and maximum of fresh
// page loads, in milliseconds.
//   node tests/browser/first-render.mjs [runs]
import { chromium } from 'playwright-core';
import { readFile } from 'node:fs/promises';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer } from './server.mjs';

const runs = Number(process.argv[2] ?? 15);
const here = dirname(fileURLToPath(import.meta.url));
const build = resolve(here, '../../build');
const shell = `${await readFile(resolve(here, 'mock-shell.js'), 'utf8')}
  __mockShell.on('desktop_initialize', () => false);
  __mockShell.on('desktop_get_preview_updates_enabled', () => false);
  __mockShell.on('get_pending_error_details', () => []);
  __mockShell.on('desktop_get_update', () => ({ revision: 1, currentVersion: '2026.1002.416', status: 'idle',
    availableVersion: null, requiredGate: false, downloadedBytes: 0, totalBytes: null, progress: null, error: null }));
  __mockShell.on('desktop_get_home', () => ({ dictationState: 'ready', hotkey: 'Ctrl+Space', hotkeyMode: 'hold',
    recognitionLanguage: 'Русский', microphoneLabel: '', lastDictation: null, todayWords: 286, todaySavedTimeMs: 0 }));
  __mockShell.on('desktop_get_overview', () => ({ todayWords: 286, todaySavedTimeMs: 0, totalWords: 12480,
    totalDurationMs: 7560000, averageWordsPerMinute: 120 }));`;
const server = await startServer(build);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });

// Recorded inside the page, against its own navigation start.
const probe = `
  window.__marks = {};
  const seen = () => {
    if (!__marks.frame && document.querySelector('[data-testid=main-sidebar]')) __marks.frame = performance.now();
    const stats = document.querySelector('[data-testid=overview-statistics]');
    if (!__marks.figures && stats && stats.getAttribute('aria-busy') === 'false') __marks.figures = performance.now();
  };
  new MutationObserver(seen).observe(document, { subtree: true, childList: true, attributes: true });
`;

async function measure(setup) {
  const samples = { fcp: [], frame: [], figures: [] };
  for (let i = 0; i < runs; i += 1) {
    const context = await browser.newContext({ viewport: { width: 1085, height: 700 } });
    const page = await context.newPage();
    await page.addInitScript({ content: `${setup}\n${probe}` });
    await page.goto(`${server.url}/`);
    await page.waitForFunction(() => window.__marks.figures && performance.getEntriesByName('first-contentful-paint').length > 0);
    const marks = await page.evaluate(() => ({
      ...window.__marks,
      fcp: performance.getEntriesByName('first-contentful-paint')[0].startTime
    }));
    for (const key of Object.keys(samples)) samples[key].push(marks[key]);
    await context.close();
  }
  return samples;
}

const results = [
  ['in the shell', await measure(shell)],
  ['offline fixture', await measure('')]
];
await browser.close();
await server.close();

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
for (const [mode, samples] of results) {
  for (const [name, label] of [
    ['fcp', 'first contentful paint'],
    ['frame', 'frame drawn'],
    ['figures', 'overview figures shown']
  ]) {
    const values = samples[name];
    console.log(
      `${mode}: ${label}: median ${median(values).toFixed(0)} ms, max ${Math.max(...values).toFixed(0)} ms (${runs} loads)`
    );
  }
}
