// UpdateStore: the update service's snapshot as the main window holds it.
// Listening starts with the first subscriber and stops with the last; a
// snapshot replaces the held one only when its revision is greater.
import { writable, type Readable } from 'svelte/store';
import { normalizeError, type AppError } from '$lib/errors/app-error';
import type { AppUpdateSnapshot } from '$lib/ipc/contract';
import type { DesktopApi } from '../desktop-api';
import type { MainEventSource, Unsubscribe } from '../events';
import { INITIAL_UPDATE_SNAPSHOT } from './model';

const STATE_FALLBACK = { code: 'app_update_state_failed', message: 'Проверка обновлений временно недоступна.' };

function isSnapshot(value: unknown): value is AppUpdateSnapshot {
  return typeof value === 'object' && value !== null && typeof (value as AppUpdateSnapshot).revision === 'number';
}

export class UpdateStore {
  readonly snapshot: Readable<AppUpdateSnapshot>;
  readonly error: Readable<AppError | null>;
  #api: DesktopApi;
  #events: MainEventSource;
  #held: AppUpdateSnapshot = INITIAL_UPDATE_SNAPSHOT;
  #setSnapshot: (value: AppUpdateSnapshot) => void;
  #setError: (value: AppError | null) => void;
  #running = false;
  #run = 0;
  #unlisten: Unsubscribe | null = null;

  constructor(api: DesktopApi, events: MainEventSource) {
    this.#api = api;
    this.#events = events;
    const snapshot = writable<AppUpdateSnapshot>(INITIAL_UPDATE_SNAPSHOT, () => {
      void this.#start();
      return () => this.#stop();
    });
    const error = writable<AppError | null>(null);
    this.#setSnapshot = snapshot.set;
    this.#setError = error.set;
    this.snapshot = { subscribe: snapshot.subscribe };
    this.error = { subscribe: error.subscribe };
  }

  /** The snapshot held now. */
  get current(): AppUpdateSnapshot {
    return this.#held;
  }

  #apply(value: unknown): void {
    if (!this.#running || !isSnapshot(value) || value.revision <= this.#held.revision) return;
    this.#held = value;
    this.#setSnapshot(value);
  }

  async #start(): Promise<void> {
    const run = ++this.#run;
    this.#running = true;
    try {
      const unlisten = await this.#events.subscribe('updateChanged', (payload) => this.#apply(payload));
      if (run !== this.#run) {
        unlisten();
        return;
      }
      this.#unlisten = unlisten;
      this.#setError(null);
    } catch (failure) {
      const error = {
        ...normalizeError(failure, { surface: 'desktop', operation: 'app_update_subscription' }, STATE_FALLBACK),
        recovery: 'Перезапустите Voxmerin.'
      };
      console.error('App update state failure', error);
      if (run !== this.#run) return;
      this.#setError(error);
    }
    if (run !== this.#run) return;
    try {
      this.#apply(await this.#api.getUpdate());
    } catch (failure) {
      const error = normalizeError(failure, { surface: 'desktop', operation: 'app_update_load' }, STATE_FALLBACK);
      console.error('App update state failure', error);
    }
  }

  #stop(): void {
    this.#running = false;
    this.#run += 1;
    this.#unlisten?.();
    this.#unlisten = null;
    this.#setError(null);
  }

  async #act(call: () => Promise<AppUpdateSnapshot>): Promise<AppUpdateSnapshot> {
    const answer = await call();
    this.#apply(answer);
    return answer;
  }

  refresh = () => this.#act(() => this.#api.getUpdate());
  check = () => this.#act(() => this.#api.checkForUpdate());
  download = () => this.#act(() => this.#api.downloadUpdate());
  install = () => this.#act(() => this.#api.installUpdate());
}
