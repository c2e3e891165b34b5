// The settings operation queue: one save after another, each built on the
// settings the native side confirmed last, so that a failed change can snap
// the page back to them.
import type { DesktopSettings, SettingsSnapshot } from '$lib/ipc/contract';

const copy = (snapshot: SettingsSnapshot): SettingsSnapshot => ({
  settings: { ...snapshot.settings },
  importGeneration: snapshot.importGeneration
});

/** A failed operation: the underlying failure and the confirmed settings to show again. */
export class SettingsOperationError extends Error {
  readonly failure: unknown;
  readonly confirmed: SettingsSnapshot;

  constructor(failure: unknown, confirmed: SettingsSnapshot) {
    super('Settings operation failed');
    this.name = 'SettingsOperationError';
    this.failure = failure;
    this.confirmed = confirmed;
  }
}

export type SaveSettings = (settings: DesktopSettings, expectedImportGeneration: number) => Promise<SettingsSnapshot>;

export class SettingsQueue {
  #confirmed: SettingsSnapshot;
  #tail: Promise<unknown> = Promise.resolve();

  constructor(snapshot: SettingsSnapshot) {
    this.#confirmed = copy(snapshot);
  }

  get confirmed(): SettingsSnapshot {
    return copy(this.#confirmed);
  }

  /** Sends the confirmed settings with the patch laid over them, when its turn comes. */
  save(patch: Partial<DesktopSettings>, send: SaveSettings): Promise<SettingsSnapshot> {
    return this.replace((confirmed) => send({ ...confirmed.settings, ...patch }, confirmed.importGeneration));
  }

  /** Runs any operation that answers the new settings (a reset, for example). */
  replace(operation: (confirmed: SettingsSnapshot) => Promise<SettingsSnapshot>): Promise<SettingsSnapshot> {
    const run = async () => {
      try {
        const result = await operation(copy(this.#confirmed));
        this.#confirmed = copy(result);
        return copy(result);
      } catch (failure) {
        throw new SettingsOperationError(failure, copy(this.#confirmed));
      }
    };
    const next = this.#tail.then(run, run);
    this.#tail = next.catch(() => undefined);
    return next;
  }
}
