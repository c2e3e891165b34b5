// The main window's update panel: the held snapshot, the dialog request, the
// feedback bubble of the sidebar and the update action error, with the
// actions of the update button and the update dialog.
import { normalizeError, type AppError } from '$lib/errors/app-error';
import type { AppUpdateSnapshot } from '$lib/ipc/contract';
import type { DesktopApi } from '../desktop-api';
import {
  FEEDBACK_MS,
  INITIAL_UPDATE_SNAPSHOT,
  effectiveStatus,
  feedbackForResult,
  offersVersion,
  updatesAvailable,
  type FeedbackTone
} from './model';
import type { UpdateStore } from './store';

const ACTION_RECOVERY =
  'Сервер обновлений, интернет-соединение или установщик Windows могли быть временно недоступны. Проверьте сеть и повторите действие.';

export class UpdatePanel {
  #store: UpdateStore;
  #api: DesktopApi;
  #blocked: () => boolean = () => false;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #told = false;
  snapshot = $state.raw<AppUpdateSnapshot>(INITIAL_UPDATE_SNAPSHOT);
  storeError = $state.raw<AppError | null>(null);
  dialogRequested = $state(false);
  feedback = $state('');
  feedbackTone = $state<FeedbackTone>('neutral');
  actionError = $state.raw<AppError | null>(null);

  status = $derived(effectiveStatus(this.snapshot, this.storeError));
  available = $derived(updatesAvailable(this.status));
  /** Shown only while updates are available and no start-up error is present. */
  shown = $derived(this.available && !this.#blocked());
  dialogOpen = $derived(this.dialogRequested && this.shown);
  /** The update action error dialog: none while the snapshot itself carries the error. */
  shownActionError = $derived(this.snapshot.status === 'error' ? null : (this.actionError ?? this.storeError));

  constructor(store: UpdateStore, api: DesktopApi, blocked: () => boolean) {
    this.#store = store;
    this.#api = api;
    this.#blocked = blocked;
  }

  /** Follows the store; returns the function that stops following. */
  connect(): () => void {
    const stopSnapshot = this.#store.snapshot.subscribe((snapshot) => this.#take(snapshot));
    const stopError = this.#store.error.subscribe((error) => (this.storeError = error));
    return () => {
      stopSnapshot();
      stopError();
      this.clearFeedback();
    };
  }

  #take(snapshot: AppUpdateSnapshot): void {
    const isNew = snapshot !== this.snapshot;
    this.snapshot = snapshot;
    if (!isNew) return;
    if (snapshot.status === 'idle' || snapshot.status === 'unavailable' || snapshot.status === 'error') {
      this.dialogRequested = false;
    }
    if (snapshot.status === 'unavailable') this.clearFeedback();
  }

  clearFeedback(): void {
    if (this.#timer) clearTimeout(this.#timer);
    this.#timer = null;
    this.feedback = '';
    this.actionError = null;
  }

  showFeedback(message: string, tone: FeedbackTone, error: AppError | null = null): void {
    if (error) {
      this.actionError = error;
      if (this.snapshot.status === 'error') this.dialogRequested = true;
      return;
    }
    if (this.#timer) clearTimeout(this.#timer);
    this.feedback = message;
    this.feedbackTone = tone;
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.feedback = '';
    }, FEEDBACK_MS);
  }

  #feedbackFor(answer: AppUpdateSnapshot): void {
    const feedback = feedbackForResult(answer);
    if (feedback) this.showFeedback(feedback.message, feedback.tone, feedback.error);
  }

  #failed(failure: unknown, operation: string, message: string): void {
    const error = normalizeError(
      failure,
      { surface: 'desktop', operation },
      { code: 'app_update_action_failed', message, recovery: ACTION_RECOVERY }
    );
    this.showFeedback(error.message, 'error', error);
  }

  /** The sidebar's update button, and the retry of the update dialogs. */
  async onUpdate(): Promise<void> {
    if (offersVersion(this.snapshot)) {
      this.dialogRequested = true;
      return;
    }
    if (!this.available || this.snapshot.status === 'checking') return;
    this.clearFeedback();
    try {
      const answer = await this.#store.check();
      if (offersVersion(answer)) this.dialogRequested = true;
      else this.#feedbackFor(answer);
    } catch (failure) {
      this.#failed(failure, 'check_update', 'Не удалось проверить обновления');
    }
  }

  async download(): Promise<void> {
    this.clearFeedback();
    try {
      const answer = await this.#store.download();
      if (answer.status === 'error') this.#feedbackFor(answer);
    } catch (failure) {
      this.#failed(failure, 'download_update', 'Не удалось скачать обновление');
    }
  }

  async install(): Promise<void> {
    try {
      const answer = await this.#store.install();
      if (answer.status === 'error') this.#feedbackFor(answer);
    } catch (failure) {
      this.#failed(failure, 'install_update', 'Не удалось установить обновление');
    }
  }

  /** The native side asks to show the dialog for a version. */
  async onDialogRequested(version: string): Promise<void> {
    if (!offersVersion(this.snapshot, version)) {
      try {
        await this.#store.refresh();
      } catch (failure) {
        this.#failed(failure, 'refresh_requested_update', 'Не удалось получить сведения об обновлении.');
        return;
      }
    }
    if (offersVersion(this.snapshot, version)) this.dialogRequested = true;
  }

  /** After a channel switch: no dialog request, no feedback. */
  channelSwitched(): void {
    this.dialogRequested = false;
    this.clearFeedback();
  }

  /** Tells the native side whether the dialog is open (when it changed, or always with `force`). */
  tellDialogOpen(open: boolean, force = false): void {
    if (!force && this.#told === open) return;
    this.#told = open;
    this.#api.setUpdateDialogOpen(open).catch((failure) => {
      normalizeError(failure, { surface: 'desktop', operation: 'set_update_dialog_open' });
    });
  }
}
