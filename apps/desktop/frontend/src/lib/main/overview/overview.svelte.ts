// The Overview section's state: the home snapshot and the statistics, loaded
// together (the newest load wins), kept current by two events, and the reset.
import { normalizeError, type AppError } from '$lib/errors/app-error';
import type { HomeSnapshot, OverviewStatistics } from '$lib/ipc/contract';
import type { DesktopApi } from '../desktop-api';
import type { MainEventSource, Unsubscribe } from '../events';
import { OVERVIEW_FAILURES } from './model';

type Failure = (typeof OVERVIEW_FAILURES)[keyof typeof OVERVIEW_FAILURES];
type Settled<T> = { status: 'ready'; data: T } | { status: 'error'; error: AppError };

function normalized(failure: unknown, f: Failure): AppError {
  return normalizeError(failure, { surface: 'desktop', operation: f.operation }, f);
}

async function settle<T>(call: () => Promise<T>, f: Failure): Promise<Settled<T>> {
  try {
    return { status: 'ready', data: await call() };
  } catch (failure) {
    return { status: 'error', error: normalized(failure, f) };
  }
}

export class OverviewState {
  home = $state.raw<HomeSnapshot | null>(null);
  overview = $state.raw<OverviewStatistics | null>(null);
  loading = $state(true);
  loadError = $state.raw<AppError | null>(null);
  subscriptionError = $state.raw<AppError | null>(null);
  resetOpen = $state(false);
  resetting = $state(false);
  resetError = $state.raw<AppError | null>(null);

  #api: DesktopApi;
  #events: MainEventSource;
  #generation = 0;
  #alive = true;
  #undo: Unsubscribe[] = [];

  constructor(api: DesktopApi, events: MainEventSource) {
    this.#api = api;
    this.#events = events;
  }

  async load(): Promise<void> {
    if (this.overview === null) this.loading = true;
    const generation = ++this.#generation;
    const [home, overview] = await Promise.all([
      settle(() => this.#api.getHome(), OVERVIEW_FAILURES.home),
      settle(() => this.#api.getOverview(), OVERVIEW_FAILURES.statistics)
    ]);
    if (generation !== this.#generation || !this.#alive) return;
    this.loading = false;
    if (home.status === 'ready') this.home = home.data;
    if (overview.status === 'ready') {
      this.overview = overview.data;
      this.loadError = home.status === 'error' ? home.error : null;
    } else {
      this.loadError = overview.error;
    }
  }

  async mount(): Promise<void> {
    void this.load();
    const failures: unknown[] = [];
    await Promise.all(
      (['homeChanged', 'recognitionCompleted'] as const).map(async (key) => {
        try {
          const undo = await this.#events.subscribe(key, () => void this.load());
          if (this.#alive) this.#undo.push(undo);
          else undo();
        } catch (failure) {
          failures.push(failure);
        }
      })
    );
    if (!this.#alive) return;
    if (failures.length > 0) this.subscriptionError = normalized(failures[failures.length - 1], OVERVIEW_FAILURES.subscription);
    void this.load();
  }

  dispose(): void {
    this.#alive = false;
    for (const undo of this.#undo.splice(0)) undo();
  }

  openReset(): void {
    this.resetError = null;
    this.resetOpen = true;
  }

  async reset(): Promise<void> {
    if (this.resetting) return;
    this.resetting = true;
    this.resetError = null;
    try {
      const overview = await this.#api.resetStatistics();
      if (!this.#alive) return;
      this.overview = overview;
      void this.load();
      this.resetOpen = false;
    } catch (failure) {
      if (this.#alive) this.resetError = normalized(failure, OVERVIEW_FAILURES.reset);
    } finally {
      this.resetting = false;
    }
  }

  retrySubscription(): void {
    this.subscriptionError = null;
    void this.load();
  }
}
