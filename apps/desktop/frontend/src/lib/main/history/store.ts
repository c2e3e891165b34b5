// The History section's store: the saved dictations as the native side holds
// them, reconciled by the history revision with every reply and every
// `desktop-history-changed` event; one change at a time; copy to clipboard.
import type { AppError } from '$lib/errors/app-error';
import type { HistoryItem, HistoryResult, HistorySnapshot } from '$lib/ipc/contract';
import type { DesktopApi } from '../desktop-api';
import { LiveStore, pageClipboard, sectionError, type ClipboardWriter, type EventSubscription } from '../live-store';
import { HISTORY_FAILURES, conflictFallback, reconcileHistory, type HeldHistory, type HistoryOperation } from './model';

export type HistoryChange = { kind: 'toggle'; enabled: boolean } | { kind: 'delete'; id: string } | { kind: 'clear' };

export interface HistoryState {
  snapshot: HistorySnapshot | null;
  importGeneration: number | null;
  historyRevision: number | null;
  loading: boolean;
  error: AppError | null;
  /** The shown error came from a copy (it has no retry). */
  copyFailed: boolean;
  pending: HistoryChange | null;
  copiedId: string | null;
}

const INITIAL: HistoryState = {
  snapshot: null,
  importGeneration: null,
  historyRevision: null,
  loading: true,
  error: null,
  copyFailed: false,
  pending: null,
  copiedId: null
};

const failure = (value: unknown, operation: HistoryOperation) => sectionError(value, operation, HISTORY_FAILURES[operation]);

export class HistoryStore extends LiveStore<HistoryState, HistoryResult> {
  #api: DesktopApi;
  #clipboard: ClipboardWriter;
  #minimumGeneration = 0;

  constructor(api: DesktopApi, subscription: EventSubscription<HistoryResult>, clipboard: ClipboardWriter = pageClipboard()) {
    super(INITIAL, subscription, 'history_subscription', HISTORY_FAILURES.history_subscription);
    this.#api = api;
    this.#clipboard = clipboard;
  }

  #held(): HeldHistory {
    const { snapshot, importGeneration, historyRevision } = this.state;
    return { snapshot, importGeneration, historyRevision };
  }

  #reconcile(result: HistoryResult, source: 'response' | 'event') {
    const { outcome, held } = reconcileHistory(this.#held(), result, source);
    if (outcome === 'applied' || outcome === 'confirmed') this.set(held);
    return outcome;
  }

  #passive(): Partial<HistoryState> {
    return { error: this.subscriptionError, copyFailed: false };
  }

  refresh(): Promise<void> {
    return this.refreshConfiguration(0);
  }

  /** A load that requires at least this import generation (after a profile import). */
  async refreshConfiguration(generation: number): Promise<void> {
    this.#minimumGeneration = Math.max(this.#minimumGeneration, generation);
    const attempt = ++this.loadAttempt;
    this.set({ loading: true, ...this.#passive() });
    let result: HistoryResult;
    try {
      result = await this.#api.getHistory();
    } catch (value) {
      if (attempt === this.loadAttempt) this.set({ loading: false, error: failure(value, 'history_load'), copyFailed: false });
      return;
    }
    if (attempt !== this.loadAttempt) return;
    if (result.importGeneration < this.#minimumGeneration) {
      this.set({ loading: false });
      return;
    }
    if (this.#reconcile(result, 'response') === 'conflict') {
      this.set({
        loading: false,
        error: sectionError(undefined, 'history_load', conflictFallback('history_load')),
        copyFailed: false
      });
    } else {
      this.set({ loading: false, ...this.#passive() });
    }
  }

  protected onEvent(payload: HistoryResult): void {
    if (this.#reconcile(payload, 'event') === 'applied') this.set({ loading: false, ...this.#passive() });
  }

  async #change(change: HistoryChange, operation: HistoryOperation, call: () => Promise<HistoryResult>): Promise<boolean> {
    if (this.state.pending) return false;
    this.set({ pending: change, ...this.#passive() });
    try {
      const result = await call();
      if (result.importGeneration < this.#minimumGeneration) {
        void this.refreshConfiguration(this.#minimumGeneration);
        return false;
      }
      if (this.#reconcile(result, 'response') === 'conflict') {
        this.set({ error: sectionError(undefined, operation, conflictFallback(operation)), copyFailed: false });
        return false;
      }
      return true;
    } catch (value) {
      this.set({ error: failure(value, operation), copyFailed: false });
      return false;
    } finally {
      this.set({ pending: null });
    }
  }

  setEnabled(enabled: boolean): Promise<boolean> {
    return this.#change({ kind: 'toggle', enabled }, 'history_set_enabled', () => this.#api.setHistoryEnabled(enabled));
  }

  deleteItem(id: string): Promise<boolean> {
    return this.#change({ kind: 'delete', id }, 'history_delete', () => this.#api.deleteHistoryItem(id));
  }

  clear(): Promise<boolean> {
    return this.#change({ kind: 'clear' }, 'history_clear', () => this.#api.clearHistory());
  }

  copyItem(item: HistoryItem): Promise<void> {
    return this.copyText(this.#clipboard, item.text, {
      copied: () => this.set({ copiedId: item.id, ...this.#passive() }),
      clear: () => {
        if (this.state.copiedId === item.id) this.set({ copiedId: null });
      },
      failed: (value) => this.set({ copiedId: null, error: failure(value, 'history_copy'), copyFailed: true })
    });
  }

  /** Sets a shown state for the visual review of the fixture. */
  showFixtureState(patch: Partial<HistoryState>): void {
    this.set(patch);
  }
}
