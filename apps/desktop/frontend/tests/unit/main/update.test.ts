import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { get } from 'svelte/store';
import type { AppError } from '../../../src/lib/errors/app-error';
import type { AppUpdateSnapshot } from '../../../src/lib/ipc/contract';
import type { DesktopApi } from '../../../src/lib/main/desktop-api';
import type { MainEventSource } from '../../../src/lib/main/events';
import { INITIAL_UPDATE_SNAPSHOT } from '../../../src/lib/main/update/model';
import { UpdatePanel } from '../../../src/lib/main/update/panel.svelte';
import { UpdateStore } from '../../../src/lib/main/update/store';

const snap = (revision: number, over: Partial<AppUpdateSnapshot> = {}): AppUpdateSnapshot => ({
  ...INITIAL_UPDATE_SNAPSHOT,
  currentVersion: '1.0',
  status: 'idle',
  revision,
  ...over
});

/** An event source whose update events the test emits; `failing` makes listening fail. */
function updateEvents(failing = false) {
  let handler: ((s: AppUpdateSnapshot) => void) | null = null;
  const source: MainEventSource = {
    subscribe: (async (key: string, h: (s: AppUpdateSnapshot) => void) => {
      if (key !== 'updateChanged') return () => {};
      if (failing) throw 'listen refused';
      handler = h;
      return () => (handler = null);
    }) as MainEventSource['subscribe']
  };
  return { source, emit: (s: AppUpdateSnapshot) => handler?.(s), listening: () => handler !== null };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('UpdateStore', () => {
  it('keeps the snapshot with the greatest revision from events and answers alike', async () => {
    const events = updateEvents();
    const api = {
      getUpdate: async () => snap(3),
      checkForUpdate: async () => snap(6, { status: 'available' })
    } as unknown as DesktopApi;
    const store = new UpdateStore(api, events.source);
    const seen: number[] = [];
    const stop = store.snapshot.subscribe((s) => seen.push(s.revision));
    await flush();
    events.emit(snap(3, { status: 'checking' }));
    events.emit(snap(2));
    events.emit(snap(5, { status: 'checking' }));
    await store.check();
    events.emit(snap(6, { status: 'idle' }));
    events.emit(snap(7, { status: 'idle' }));
    expect(seen).toEqual([0, 3, 5, 6, 7]);
    stop();
    expect(events.listening()).toBe(false);
  });

  it('a failed subscription fills the error store with the restart hint and still loads the snapshot', async () => {
    const events = updateEvents(true);
    const store = new UpdateStore({ getUpdate: async () => snap(2) } as unknown as DesktopApi, events.source);
    const stop = store.snapshot.subscribe(() => {});
    await flush();
    expect(get(store.error)).toMatchObject({
      code: 'app_update_state_failed',
      message: 'Проверка обновлений временно недоступна.',
      recovery: 'Перезапустите Voxmerin.'
    });
    expect(get(store.snapshot).revision).toBe(2);
    stop();
    expect(get(store.error)).toBeNull();
  });
});

function panel(api: Partial<DesktopApi>, opts: { blocked?: () => boolean; failing?: boolean } = {}) {
  const events = updateEvents(opts.failing);
  const fullApi = { getUpdate: async () => snap(1), setUpdateDialogOpen: async () => null, ...api } as DesktopApi;
  const store = new UpdateStore(fullApi, events.source);
  const p = new UpdatePanel(store, fullApi, opts.blocked ?? (() => false));
  const disconnect = p.connect();
  return { panel: p, events, disconnect };
}

describe('UpdatePanel', () => {
  it('a check that finds nothing shows neutral feedback for 3.2 s', async () => {
    const { panel: p } = panel({ checkForUpdate: async () => snap(2) });
    await flush();
    await p.onUpdate();
    expect([p.feedback, p.feedbackTone]).toEqual(['Обновлений не найдено', 'neutral']);
    await vi.advanceTimersByTimeAsync(3199);
    expect(p.feedback).toBe('Обновлений не найдено');
    await vi.advanceTimersByTimeAsync(1);
    expect(p.feedback).toBe('');
  });

  it('a check answered "unavailable" shows the error tone', async () => {
    const { panel: p } = panel({ checkForUpdate: async () => snap(2, { status: 'unavailable' }) });
    await flush();
    await p.onUpdate();
    expect([p.feedback, p.feedbackTone, p.actionError]).toEqual(['Проверка обновлений недоступна', 'error', null]);
  });

  it('a failing check opens the action error dialog with the action message; retry checks again', async () => {
    const check = vi
      .fn()
      .mockRejectedValueOnce(new Error('offline'))
      .mockResolvedValueOnce(snap(2, { status: 'available', availableVersion: '2' }));
    const { panel: p } = panel({ checkForUpdate: check });
    await flush();
    await p.onUpdate();
    expect(p.shownActionError).toMatchObject({
      code: 'app_update_action_failed',
      message: 'Не удалось проверить обновления',
      recovery:
        'Сервер обновлений, интернет-соединение или установщик Windows могли быть временно недоступны. Проверьте сеть и повторите действие.'
    });
    expect(p.feedback).toBe('');
    await p.onUpdate();
    expect(p.dialogOpen).toBe(true);
    expect(p.shownActionError).toBeNull();
  });

  it('a download ending in "error" requests the dialog and keeps the action error dialog closed', async () => {
    const failure: AppError = {
      code: 'update_download_failed',
      kind: 'expected',
      message: 'Нет сети.',
      recovery: null,
      eventId: null
    };
    const { panel: p, events } = panel({ downloadUpdate: async () => snap(4, { status: 'error', error: failure }) });
    await flush();
    events.emit(snap(3, { status: 'available', availableVersion: '2' }));
    p.dialogRequested = true;
    await p.download();
    expect(p.dialogOpen).toBe(true);
    expect(p.actionError).toBe(failure);
    expect(p.shownActionError).toBeNull();
  });

  it('a native request for another version refreshes first and opens only when it is then offered', async () => {
    const refresh = vi.fn(async () => snap(5, { status: 'available', availableVersion: '2' }));
    const { panel: p, events } = panel({ getUpdate: refresh });
    await flush();
    events.emit(snap(4, { status: 'available', availableVersion: '1' }));
    await p.onDialogRequested('3');
    expect(p.dialogRequested).toBe(false);
    // Version 2 is offered now: no second refresh.
    await p.onDialogRequested('2');
    expect(p.dialogRequested).toBe(true);
    expect(refresh).toHaveBeenCalledTimes(2);
  });

  it('an idle, unavailable or error snapshot withdraws the request; unavailable also clears the feedback', async () => {
    const { panel: p, events } = panel({});
    await flush();
    events.emit(snap(2, { status: 'available', availableVersion: '2' }));
    p.dialogRequested = true;
    p.showFeedback('x', 'neutral');
    events.emit(snap(3, { status: 'error' }));
    expect([p.dialogRequested, p.feedback]).toEqual([false, 'x']);
    events.emit(snap(4, { status: 'unavailable' }));
    expect(p.feedback).toBe('');
  });

  it('a start-up error hides the panel; the native side hears of changes only', async () => {
    const told: boolean[] = [];
    const { panel: p, events } = panel(
      { setUpdateDialogOpen: async (open: boolean) => (told.push(open), null) },
      { blocked: () => true }
    );
    await flush();
    events.emit(snap(2, { status: 'available', availableVersion: '2' }));
    await p.onUpdate();
    expect([p.dialogRequested, p.shown, p.dialogOpen]).toEqual([true, false, false]);
    p.tellDialogOpen(false);
    p.tellDialogOpen(true);
    p.tellDialogOpen(true);
    p.tellDialogOpen(false);
    p.tellDialogOpen(false, true);
    expect(told).toEqual([true, false, false]);
  });

  it('a failed store subscription reads as "error" and shows the store error', async () => {
    const { panel: p } = panel({ getUpdate: () => Promise.reject(new Error('down')) }, { failing: true });
    await flush();
    expect(p.snapshot.status).toBe('unavailable');
    expect(p.status).toBe('error');
    expect(p.available).toBe(true);
    expect(p.shownActionError?.message).toBe('Проверка обновлений временно недоступна.');
  });
});
