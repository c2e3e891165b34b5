// Start-up shared by every page: page-wide error handlers and error reporting.
import { normalizeError, type Fallback } from '$lib/errors/app-error';
import { setGlobalError } from '$lib/errors/global-error';
import { initErrorReporting } from '$lib/errors/reporting';
import { buildSettings } from '$lib/config';
import { invokeCommand, isInShell, surfaceForPath } from '$lib/ipc/commands';

export const GLOBAL_FALLBACK: Fallback = {
  code: 'frontend_global_unexpected',
  message: 'В интерфейсе произошла непредвиденная ошибка.',
  recovery: 'Повторите последнее действие. Если ошибка повторится, перезапустите Voxmerin.'
};

const INSTALLED = Symbol.for('voxmerin.page-error-handlers');

export function installPageErrorHandlers(win: Window): void {
  const marked = win as unknown as Record<symbol, boolean>;
  if (marked[INSTALLED]) return;
  marked[INSTALLED] = true;
  win.addEventListener('error', (event) => {
    const value = event.error ?? event.message;
    setGlobalError(
      normalizeError(value, { surface: surfaceForPath(win.location.pathname), operation: 'window.error' }, GLOBAL_FALLBACK)
    );
  });
  win.addEventListener('unhandledrejection', (event) => {
    setGlobalError(
      normalizeError(
        event.reason,
        { surface: surfaceForPath(win.location.pathname), operation: 'window.unhandledrejection' },
        GLOBAL_FALLBACK
      )
    );
  });
}

let started = false;

export function startPage(): void {
  if (started || typeof window === 'undefined') return;
  started = true;
  // The release record the reporting SDK reads from the page.
  (window as unknown as Record<string, unknown>).SENTRY_RELEASE = { id: buildSettings.releaseId };
  installPageErrorHandlers(window);
  initErrorReporting(buildSettings, () =>
    isInShell() ? invokeCommand('main', 'getMonitoringId', undefined, { reportUnexpected: false }) : Promise.resolve(null)
  );
}
