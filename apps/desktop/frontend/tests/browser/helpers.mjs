// Helpers for the pages that run against the stand-in shell (mock-shell.js).

/** The argument objects of every call of a command. */
export const calls = (page, cmd) => page.evaluate((c) => window.__mockShell.callsOf(c), cmd);

/** Waits until the page has called a command of the stand-in shell `count` times. */
export const waitForCall = (page, cmd, count = 1) =>
  page.waitForFunction(([c, n]) => window.__mockShell.callsOf(c).length >= n, [cmd, count]);

// ---- the main window page ----------------------------------------------------

export const WINDOW = { width: 1085, height: 700 };
export const NBSP = '\u00a0';

/** Today's date under the support hint's key, so the hint stays away from screenshots. */
export const HINT_SEEN = `
  (() => {
    const d = new Date();
    const pad = (n) => String(n).padStart(2, '0');
    localStorage.setItem('voxmerin:support-hint-last-shown-on', d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()));
  })();
`;

/** The stand-in shell answers of a main window with a working native side. */
export const MAIN_SHELL = `
  const update = { revision: 1, currentVersion: '2026.1002.416', status: 'idle', availableVersion: null, requiredGate: false,
    downloadedBytes: 0, totalBytes: null, progress: null, error: null };
  __mockShell.on('desktop_initialize', () => false);
  __mockShell.on('desktop_get_preview_updates_enabled', () => false);
  __mockShell.on('desktop_get_update', () => update);
  __mockShell.on('desktop_get_legacy_folder_prompt', () => null);
  __mockShell.on('get_quick_add_replacement_request', () => null);
  __mockShell.on('get_pending_error_details', () => []);
  __mockShell.on('desktop_get_history', () => ({ history: { enabled: true, items: [] }, importGeneration: 0, historyRevision: 0 }));
  __mockShell.on('desktop_get_files', () => ({ revision: 0, items: [] }));
  __mockShell.on('desktop_add_files', () => ({ revision: 1, items: [] }));
  __mockShell.on('desktop_get_home', () => ({ dictationState: 'ready', hotkey: 'Ctrl+Alt+D', hotkeyMode: 'toggle',
    recognitionLanguage: 'Русский', microphoneLabel: 'Микрофон', lastDictation: null, todayWords: 3, todaySavedTimeMs: 0 }));
  window.__overview = { todayWords: 3, todaySavedTimeMs: 0, totalWords: 21, totalDurationMs: 60000, averageWordsPerMinute: 21 };
  __mockShell.on('desktop_get_overview', () => {
    if (window.__overviewFails) throw { code: 'statistics_read_failed', kind: 'unexpected', message: 'Файл статистики недоступен.', recovery: null, eventId: 'evt-9' };
    return window.__overview;
  });
`;

export async function openMain(helpers, query = '', { hint = false, shell = null, size = WINDOW } = {}) {
  const { page, url } = helpers;
  await page.setViewportSize(size);
  if (!hint) await page.addInitScript({ content: HINT_SEEN });
  if (shell !== null) await helpers.shell(`${MAIN_SHELL}\n${shell}`);
  await page.goto(`${url}/${query ? `?${query}` : ''}`);
  await page.getByTestId('main-window').waitFor();
  // The update service's snapshot has arrived (the version is known).
  await page.waitForFunction(() => document.querySelector('[data-testid=version-link]')?.textContent.trim() !== 'v—');
}

export const activeSection = (page) => page.getByTestId('main-content').getAttribute('data-active-section');
export const nav = (page, name) => page.getByRole('navigation', { name: 'Разделы' }).getByRole('button', { name, exact: true });
export const dialogNamed = (page, name) => page.getByRole('dialog', { name });
export const fixtureEvents = (page, name) =>
  page.evaluate((n) => {
    window.__seen ??= {};
    if (!window.__seen[n]) {
      window.__seen[n] = [];
      addEventListener(n, (e) => window.__seen[n].push(e.detail));
    }
  }, name);
export const seen = (page, name) => page.evaluate((n) => window.__seen?.[n] ?? [], name);
export const dispatch = (page, name, detail) =>
  page.evaluate(([n, d]) => dispatchEvent(new CustomEvent(n, { detail: d })), [name, detail]);
