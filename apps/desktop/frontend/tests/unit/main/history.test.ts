import { afterEach, describe, expect, it, vi } from 'vitest';
import { deferred } from './helpers';
import type { HistoryResult } from '../../../src/lib/ipc/contract';
import type { DesktopApi } from '../../../src/lib/main/desktop-api';
import { historyDateText, reconcileHistory, type HeldHistory } from '../../../src/lib/main/history/model';
import { HistoryStore, type HistoryState } from '../../../src/lib/main/history/store';

const item = (id: string, text = `text ${id}`) => ({ id, text, createdAt: '1752309900000' });
const result = (revision: number, ids: string[], generation = 0, enabled = true): HistoryResult => ({
  history: { enabled, items: ids.map((id) => item(id)) },
  importGeneration: generation,
  historyRevision: revision
});
const held = (r: HistoryResult): HeldHistory => ({
  snapshot: r.history,
  importGeneration: r.importGeneration,
  historyRevision: r.historyRevision
});

describe('reconcileHistory', () => {
  const base = result(3, ['a', 'b'], 1);
  it.each([
    ['nothing held yet', { snapshot: null, importGeneration: null, historyRevision: null }, result(0, []), 'response', 'applied'],
    ['a newer revision', held(base), result(4, ['a']), 'event', 'applied'],
    ['an older revision', held(base), result(2, ['x']), 'response', 'stale'],
    ['an event of the same revision, other content', held(base), result(3, ['x']), 'event', 'noop'],
    ['a reply of the same revision and content', held(base), result(3, ['a', 'b'], 5), 'response', 'confirmed'],
    ['a reply of the same revision, other content', held(base), result(3, ['a']), 'response', 'conflict'],
    ['a reply of the same revision, other switch', held(base), result(3, ['a', 'b'], 1, false), 'response', 'conflict']
  ] as const)('%s: %s', (_name, h, r, source, outcome) => {
    expect(reconcileHistory(h, r, source).outcome).toBe(outcome);
  });

  it('keeps the larger import generation when applying and raises it when confirming', () => {
    expect(reconcileHistory(held(result(3, ['a'], 4)), result(5, ['b'], 2), 'event').held).toMatchObject({
      historyRevision: 5,
      importGeneration: 4
    });
    const confirmed = reconcileHistory(held(result(3, ['a'], 1)), result(3, ['a'], 6), 'response');
    expect(confirmed.held.importGeneration).toBe(6);
    expect(confirmed.held.snapshot?.items.map((i) => i.id)).toEqual(['a']);
  });
});

describe('historyDateText', () => {
  it.each([
    ['1752309900000', '12.07.2025, 08:45'],
    ['2026-07-11T14:20:00.000Z', '11.07.2026, 14:20'],
    ['вчера', 'Дата неизвестна'],
    ['', 'Дата неизвестна']
  ])('%s → %s', (createdAt, text) => {
    expect(historyDateText(createdAt, 'UTC')).toBe(text);
  });
});

function storeWith(api: Partial<DesktopApi>, clipboard?: (text: string) => Promise<void>) {
  let emit: (payload: HistoryResult) => void = () => {};
  const store = new HistoryStore(
    api as DesktopApi,
    async (handler) => {
      emit = handler;
      return () => {};
    },
    clipboard
  );
  let state!: HistoryState;
  const stop = store.subscribe((s) => (state = s));
  return { store, state: () => state, emit: (p: HistoryResult) => emit(p), stop };
}

const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('HistoryStore', () => {
  afterEach(() => vi.useRealTimers());

  it('loads once subscribed, then follows events by revision', async () => {
    const { state, emit } = storeWith({ getHistory: async () => result(1, ['a']) });
    await settled();
    expect(state()).toMatchObject({ loading: false, historyRevision: 1, error: null });
    emit(result(1, ['changed']));
    expect(state().snapshot?.items.map((i) => i.id)).toEqual(['a']);
    emit(result(2, ['b', 'a']));
    expect(state().snapshot?.items.map((i) => i.id)).toEqual(['b', 'a']);
  });

  it('ignores a reply older than an event that came first', async () => {
    const reply = deferred<HistoryResult>();
    const { state, emit } = storeWith({ getHistory: () => reply.promise });
    await settled();
    emit(result(5, ['new']));
    reply.resolve(result(4, ['old']));
    await settled();
    expect(state()).toMatchObject({ historyRevision: 5, loading: false, error: null });
    expect(state().snapshot?.items[0].id).toBe('new');
  });

  it('a reply of the same revision with other content keeps the list and shows the conflict', async () => {
    let answer = result(2, ['a', 'b']);
    const { store, state } = storeWith({ getHistory: async () => answer });
    await settled();
    answer = result(2, ['a']);
    await store.refresh();
    expect(state().snapshot?.items).toHaveLength(2);
    expect(state().error).toMatchObject({
      code: 'history_load_conflict',
      kind: 'unexpected',
      message: 'Не удалось загрузить историю.',
      recovery: 'История изменилась в другом окне. Обновите раздел и повторите действие.'
    });
  });

  it('sends nothing for a second change while one runs, and shows a failed change with its operation', async () => {
    const deletion = deferred<HistoryResult>();
    const deleteItem = vi.fn(() => deletion.promise);
    const { store, state } = storeWith({
      getHistory: async () => result(1, ['a', 'b']),
      deleteHistoryItem: deleteItem,
      clearHistory: vi.fn()
    });
    await settled();
    const first = store.deleteItem('a');
    expect(await store.deleteItem('b')).toBe(false);
    expect(await store.clear()).toBe(false);
    expect(deleteItem).toHaveBeenCalledTimes(1);
    expect(state().pending).toEqual({ kind: 'delete', id: 'a' });
    deletion.reject(new Error('disk'));
    expect(await first).toBe(false);
    expect(state()).toMatchObject({
      pending: null,
      error: { code: 'history_delete_failed', message: 'Не удалось удалить запись.' }
    });
    expect(state().snapshot?.items).toHaveLength(2);
  });

  it('after an import a reply of an older generation changes nothing; a change answered so reloads', async () => {
    let answer = result(1, ['a'], 0);
    const getHistory = vi.fn(async () => answer);
    const { store, state } = storeWith({ getHistory, setHistoryEnabled: async () => result(2, ['a'], 0, false) });
    await settled();
    answer = result(2, ['x'], 0);
    await store.refreshConfiguration(3);
    expect(state()).toMatchObject({ loading: false, historyRevision: 1 });
    answer = result(3, ['y'], 3);
    expect(await store.setEnabled(false)).toBe(false);
    await settled();
    expect(getHistory).toHaveBeenCalledTimes(3);
    expect(state()).toMatchObject({ historyRevision: 3, importGeneration: 3 });
  });

  it('copying a second entry moves the mark; the first timer does not clear it', async () => {
    vi.useFakeTimers();
    const copied: string[] = [];
    const { store, state } = storeWith({ getHistory: async () => result(1, ['a', 'b']) }, async (t) => void copied.push(t));
    await vi.advanceTimersByTimeAsync(0);
    await store.copyItem(item('a'));
    await vi.advanceTimersByTimeAsync(1000);
    await store.copyItem(item('b'));
    await vi.advanceTimersByTimeAsync(1000);
    expect(state().copiedId).toBe('b');
    await vi.advanceTimersByTimeAsync(400);
    expect(state().copiedId).toBeNull();
    expect(copied).toEqual(['text a', 'text b']);
  });

  it('a failed copy clears the mark and shows the copy error without retry', async () => {
    const { store, state } = storeWith({ getHistory: async () => result(1, ['a']) }, async () => {
      throw new Error('Clipboard is unavailable');
    });
    await settled();
    await store.copyItem(item('a'));
    expect(state()).toMatchObject({ copiedId: null, copyFailed: true, error: { code: 'history_copy_failed' } });
  });

  it('a failed subscription stays shown by later loads', async () => {
    const store = new HistoryStore({ getHistory: async () => result(1, []) } as unknown as DesktopApi, async () => {
      throw new Error('listen refused');
    });
    let state!: HistoryState;
    store.subscribe((s) => (state = s));
    await settled();
    await store.refresh();
    expect(state.error).toMatchObject({ code: 'history_subscription_failed' });
  });
});
