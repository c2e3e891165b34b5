import { deferred } from './helpers';
import { describe, expect, it } from 'vitest';
import type { HomeSnapshot, OverviewStatistics } from '../../../src/lib/ipc/contract';
import type { DesktopApi } from '../../../src/lib/main/desktop-api';
import type { MainEventSource } from '../../../src/lib/main/events';
import { OverviewState } from '../../../src/lib/main/overview/overview.svelte';

const stats = (totalWords: number): OverviewStatistics => ({
  todayWords: 1,
  todaySavedTimeMs: 0,
  totalWords,
  totalDurationMs: 60000,
  averageWordsPerMinute: totalWords
});
const home = { dictationState: 'ready', hotkey: 'F9', hotkeyMode: 'hold' } as HomeSnapshot;
const noEvents: MainEventSource = { subscribe: async () => () => {} };

describe('OverviewState', () => {
  it('applies only the newest of two loads', async () => {
    const first = deferred<OverviewStatistics>();
    const second = deferred<OverviewStatistics>();
    const queue = [first, second];
    const state = new OverviewState(
      { getHome: async () => home, getOverview: () => queue.shift()!.promise } as unknown as DesktopApi,
      noEvents
    );
    const a = state.load();
    const b = state.load();
    second.resolve(stats(20));
    await b;
    first.resolve(stats(10));
    await a;
    expect(state.overview?.totalWords).toBe(20);
    expect(state.loading).toBe(false);
  });

  it('a failed home read shows its error beside fresh numbers; a failed statistics read keeps the old numbers', async () => {
    let homeFails = true;
    let statsFail = false;
    const state = new OverviewState(
      {
        getHome: async () => {
          if (homeFails) throw new Error('home');
          return home;
        },
        getOverview: async () => {
          if (statsFail) throw new Error('stats');
          return stats(7);
        }
      } as unknown as DesktopApi,
      noEvents
    );
    await state.load();
    expect(state.overview?.totalWords).toBe(7);
    expect(state.home).toBeNull();
    expect(state.loadError).toMatchObject({
      code: 'overview_home_load_failed',
      message: 'Не удалось загрузить состояние диктовки.'
    });
    homeFails = false;
    statsFail = true;
    await state.load();
    expect(state.overview?.totalWords).toBe(7);
    expect(state.home).toBe(home);
    expect(state.loadError).toMatchObject({ code: 'overview_statistics_load_failed' });
  });

  it('a reset that fails keeps the dialog open with the error; a second press tries again', async () => {
    let fail = true;
    const state = new OverviewState(
      {
        getHome: async () => home,
        getOverview: async () => stats(5),
        resetStatistics: async () => {
          if (fail) throw new Error('disk');
          return stats(0);
        }
      } as unknown as DesktopApi,
      noEvents
    );
    await state.load();
    state.openReset();
    await state.reset();
    expect([state.resetOpen, state.resetError?.code, state.resetting]).toEqual([true, 'overview_reset_failed', false]);
    fail = false;
    await state.reset();
    expect([state.resetOpen, state.resetError, state.overview?.totalWords]).toEqual([false, null, 0]);
  });
});
