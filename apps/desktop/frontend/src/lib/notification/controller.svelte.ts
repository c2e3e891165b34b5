// The notification page's live state: the snapshot store and the page commands,
// talking to the native side in the shell and to the local preview outside it.
import { normalizeError, type AppError, type Fallback } from '$lib/errors/app-error';
import {
  NOTIFICATION_ACTION_FAILED,
  NOTIFICATION_CLOSE_FAILED,
  NOTIFICATION_COMMAND_FAILED,
  NOTIFICATION_HIDDEN_FAILED,
  NOTIFICATION_RUNTIME_FAILED
} from '$lib/errors/fallbacks';
import { invokeCommand, isInShell, subscribeEvent } from '$lib/ipc/commands';
import type { NotificationSnapshot } from '$lib/ipc/contract';
import { INITIAL_NOTIFICATION, mergeNotification, notificationPreview, previewCommand, type PreviewCommand } from './model';

export const FIXTURE_EVENT = 'voxmerin-notification-fixture';
export const RESIZE_EVENT = 'voxmerin-notification-resize';
export const ACTIVATE_EVENT = 'voxmerin-notification-activate';

type Notice = { id: string; generation: number };
type QuietCommand = 'ready' | 'painted' | 'setHovering' | 'resize';
type ShownCommand = 'close' | 'hidden' | 'activate';

const QUIET_OPERATIONS: Record<QuietCommand, string> = {
  ready: 'notification_ready',
  painted: 'notification_painted',
  setHovering: 'notification_hover',
  resize: 'notification_resize'
};
const SHOWN: Record<ShownCommand, { operation: string; fallback: Fallback }> = {
  close: { operation: 'notification_close', fallback: NOTIFICATION_CLOSE_FAILED },
  hidden: { operation: 'notification_hidden', fallback: NOTIFICATION_HIDDEN_FAILED },
  activate: { operation: 'notification_activate', fallback: NOTIFICATION_ACTION_FAILED }
};

export class NotificationController {
  snapshot = $state.raw<NotificationSnapshot>(INITIAL_NOTIFICATION);
  runtimeError = $state.raw<AppError | null>(null);
  commandError = $state.raw<AppError | null>(null);
  runningActionId = $state<string | null>(null);
  lastSizeKey: string | null = null;

  readonly inShell: boolean;
  #cleanups: (() => void)[] = [];
  #stopped = false;

  /** The store's error: the command error first. */
  pageError = $derived(this.commandError ?? this.runtimeError);

  constructor(query: URLSearchParams) {
    this.inShell = isInShell();
    if (!this.inShell) {
      const preview = notificationPreview(query);
      this.snapshot = preview.snapshot;
      this.commandError = preview.commandError;
    }
  }

  merge(next: NotificationSnapshot): void {
    this.snapshot = mergeNotification(this.snapshot, next);
  }

  async mount(): Promise<void> {
    if (!this.inShell) {
      const onFixture = (event: Event) => {
        const detail = (event as CustomEvent<NotificationSnapshot>).detail;
        if (detail && typeof detail === 'object') this.merge(detail);
      };
      window.addEventListener(FIXTURE_EVENT, onFixture);
      this.#cleanups.push(() => window.removeEventListener(FIXTURE_EVENT, onFixture));
      return;
    }
    try {
      const unlisten = await subscribeEvent('notification', 'snapshotChanged', (snapshot) => this.merge(snapshot));
      if (this.#stopped) return unlisten();
      this.#cleanups.push(unlisten);
      this.runtimeError = null;
    } catch (failure) {
      const error = normalizeError(
        failure,
        { surface: 'notification', operation: 'notification_subscription' },
        NOTIFICATION_RUNTIME_FAILED
      );
      const shown = { ...error, recovery: 'Перезапустите Voxmerin.' };
      console.error('Notification runtime failure', shown);
      this.runtimeError = shown;
    }
    try {
      const snapshot = await invokeCommand('notification', 'getSnapshot');
      if (!this.#stopped) this.merge(snapshot);
    } catch (failure) {
      const error = normalizeError(
        failure,
        { surface: 'notification', operation: 'notification_load' },
        NOTIFICATION_RUNTIME_FAILED
      );
      console.error('Notification runtime failure', error);
    }
  }

  destroy(): void {
    this.#stopped = true;
    for (const cleanup of this.#cleanups.splice(0)) cleanup();
    this.runtimeError = null;
  }

  #preview(command: PreviewCommand, notice: Notice, detail?: unknown): void {
    if (command.kind === 'resize') {
      window.dispatchEvent(new CustomEvent(RESIZE_EVENT, { detail }));
      return;
    }
    if (command.kind === 'activate') {
      window.dispatchEvent(new CustomEvent(ACTIVATE_EVENT, { detail }));
    }
    void notice;
    this.snapshot = previewCommand(this.snapshot, command);
  }

  /** ready, painted, hover and resize: fire and forget, failures only logged. */
  async quiet(command: QuietCommand, notice: Notice, extra: { hovering?: boolean; height?: number } = {}): Promise<void> {
    if (!this.inShell) {
      if (command === 'resize') this.#preview({ kind: 'resize' }, notice, { id: notice.id, height: extra.height });
      else if (command === 'setHovering') this.#preview({ kind: 'setHovering', hovering: Boolean(extra.hovering) }, notice);
      return;
    }
    try {
      if (command === 'ready') await invokeCommand('notification', 'ready', notice);
      else if (command === 'painted') await invokeCommand('notification', 'painted', notice);
      else if (command === 'setHovering') {
        await invokeCommand('notification', 'setHovering', { ...notice, hovering: Boolean(extra.hovering) });
      } else await invokeCommand('notification', 'resize', { ...notice, height: extra.height ?? 0 });
    } catch (failure) {
      const error = normalizeError(
        failure,
        { surface: 'notification', operation: QUIET_OPERATIONS[command] },
        NOTIFICATION_COMMAND_FAILED
      );
      console.error('Notification command failed', error);
    }
  }

  /** close, hidden and activate: a failure is shown on the card. */
  async shown(command: ShownCommand, notice: Notice): Promise<void> {
    this.commandError = null;
    if (!this.inShell) {
      this.#preview({ kind: command }, notice, command === 'activate' ? (this.snapshot.item?.action ?? null) : undefined);
      return;
    }
    try {
      await invokeCommand('notification', command, notice);
    } catch (failure) {
      const { operation, fallback } = SHOWN[command];
      this.commandError = normalizeError(failure, { surface: 'notification', operation }, fallback);
    }
  }

  async activate(notice: Notice): Promise<void> {
    const item = this.snapshot.item;
    if (!item?.action || this.runningActionId !== null) return;
    this.runningActionId = notice.id;
    try {
      await this.shown('activate', notice);
    } finally {
      if (this.runningActionId === notice.id) this.runningActionId = null;
    }
  }
}
