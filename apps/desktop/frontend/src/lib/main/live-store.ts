// A section store that follows a native event: its state is one object,
// replaced on every change and published to its subscribers (the Svelte store
// contract). The first subscriber starts it (event subscription, then a load),
// the last one leaving stops it; late answers of a stopped store are ignored.
import { normalizeError, type AppError, type Fallback } from '$lib/errors/app-error';
import type { Unsubscribe } from './events';

export type EventSubscription<P> = ((handler: (payload: P) => void) => Promise<Unsubscribe>) | null;

/** Writes a text to the clipboard; the web clipboard of the page by default. */
export type ClipboardWriter = (text: string) => Promise<void>;

export const COPY_MARK_MS = 1400;

export function pageClipboard(): ClipboardWriter {
  return async (text) => {
    const clipboard = typeof navigator === 'undefined' ? undefined : navigator.clipboard;
    if (!clipboard?.writeText) throw new Error('Clipboard is unavailable');
    await clipboard.writeText(text);
  };
}

export function sectionError(failure: unknown, operation: string, fallback?: Fallback): AppError {
  return normalizeError(failure, { surface: 'desktop', operation }, fallback);
}

export abstract class LiveStore<S extends object, P> {
  #state: S;
  #listeners = new Set<(state: S) => void>();
  #subscription: EventSubscription<P>;
  #subscriptionFallback: Fallback;
  #subscriptionOperation: string;
  #undoEvent: Unsubscribe | null = null;
  protected lifecycle = 0;
  protected loadAttempt = 0;
  protected subscriptionError: AppError | null = null;
  protected copyTimer: ReturnType<typeof setTimeout> | null = null;

  protected constructor(initial: S, subscription: EventSubscription<P>, operation: string, fallback: Fallback) {
    this.#state = initial;
    this.#subscription = subscription;
    this.#subscriptionOperation = operation;
    this.#subscriptionFallback = fallback;
  }

  get state(): S {
    return this.#state;
  }

  get active(): boolean {
    return this.#listeners.size > 0;
  }

  subscribe(listener: (state: S) => void): Unsubscribe {
    this.#listeners.add(listener);
    listener(this.#state);
    if (this.#listeners.size === 1) void this.#start();
    return () => {
      if (this.#listeners.delete(listener) && this.#listeners.size === 0) this.#stop();
    };
  }

  protected set(patch: Partial<S>): void {
    this.#state = { ...this.#state, ...patch };
    for (const listener of [...this.#listeners]) listener(this.#state);
  }

  /** A load with the store's own rules. */
  abstract refresh(): Promise<unknown>;

  /** An event payload while the store is active. */
  protected abstract onEvent(payload: P): void;

  async #start(): Promise<void> {
    const mine = ++this.lifecycle;
    this.subscriptionError = null;
    if (this.#subscription) {
      try {
        const undo = await this.#subscription((payload) => {
          if (this.active) this.onEvent(payload);
        });
        if (mine !== this.lifecycle || !this.active) undo();
        else this.#undoEvent = undo;
      } catch (failure) {
        if (mine === this.lifecycle) {
          this.subscriptionError = sectionError(failure, this.#subscriptionOperation, this.#subscriptionFallback);
        }
      }
    }
    if (mine === this.lifecycle && this.active) await this.refresh();
  }

  #stop(): void {
    this.lifecycle += 1;
    this.loadAttempt += 1;
    this.#undoEvent?.();
    this.#undoEvent = null;
    if (this.copyTimer) clearTimeout(this.copyTimer);
    this.copyTimer = null;
  }

  /**
   * Writes a text to the clipboard: on success `copied` runs and the copy mark's
   * timer restarts (`clear` runs when it fires); on failure `failed` gets the error.
   */
  protected async copyText(
    clipboard: ClipboardWriter,
    text: string,
    handlers: { copied: () => void; clear: () => void; failed: (value: unknown) => void }
  ): Promise<void> {
    try {
      await clipboard(text);
    } catch (value) {
      handlers.failed(value);
      return;
    }
    handlers.copied();
    if (this.copyTimer) clearTimeout(this.copyTimer);
    this.copyTimer = setTimeout(() => {
      this.copyTimer = null;
      handlers.clear();
    }, COPY_MARK_MS);
  }
}
