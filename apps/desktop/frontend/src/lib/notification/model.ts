// The notification page's pure logic: snapshot merging, the browser preview and
// its local command handling, the countdown ratio and the action texts.
import type { AppError } from '$lib/errors/app-error';
import type { NotificationAction, NotificationItem, NotificationSeverity, NotificationSnapshot } from '$lib/ipc/contract';

export const INITIAL_NOTIFICATION: NotificationSnapshot = {
  revision: 0,
  generation: 0,
  status: 'hidden',
  item: null,
  totalDurationMs: 0,
  remainingMs: 0,
  progressVisible: false,
  progressRunning: false
};

export function mergeNotification(current: NotificationSnapshot, next: NotificationSnapshot): NotificationSnapshot {
  return next.revision > current.revision ? next : current;
}

export function progressRatio(snapshot: Pick<NotificationSnapshot, 'remainingMs' | 'totalDurationMs'>): number {
  if (!(snapshot.totalDurationMs > 0)) return 0;
  const ratio = snapshot.remainingMs / snapshot.totalDurationMs;
  return Number.isFinite(ratio) ? Math.min(1, Math.max(0, ratio)) : 0;
}

export function actionLabel(action: NotificationAction): string {
  switch (action.type) {
    case 'openAppUpdate':
      return `Перейти к обновлению ${action.version}`;
    case 'openMain':
      return 'Открыть Voxmerin';
    case 'openSettings':
      return 'Нажмите, чтобы открыть';
    case 'restartApp':
      return 'Нажмите, чтобы перезапустить';
  }
}

export type LinkTone = 'danger' | 'warning' | 'accent';
export const linkTone = (severity: NotificationSeverity): LinkTone =>
  severity === 'error' ? 'danger' : severity === 'warning' ? 'warning' : 'accent';

export const SEVERITY_COLOURS: Record<NotificationSeverity, string> = {
  info: '#55c9a7',
  warning: '#f4bf55',
  error: '#ff8a80'
};

export const sizeKey = (id: string, generation: number, height: number) => `${id}:${generation}:${height}`;

/** The error shown on the card: global, command, runtime, then the item's own. */
export function cardError(
  globalError: AppError | null,
  commandError: AppError | null,
  runtimeError: AppError | null,
  item: NotificationItem | null
): AppError | null {
  return globalError ?? commandError ?? runtimeError ?? item?.error ?? null;
}

// ---- browser preview --------------------------------------------------------

const LONG_MESSAGE =
  'Не удалось обработать длинную запись. Проверьте подключение микрофона, освободите его в других приложениях и повторите попытку. Если ошибка повторится, сообщите код события службе поддержки.';
const DEFAULT_MESSAGE = 'Не удалось начать запись. Проверьте доступ к микрофону.';

export const NOTIFICATION_FIXTURE_ERROR: AppError = {
  code: 'notification_fixture_failed',
  kind: 'unexpected',
  message: 'Не удалось показать уведомление.',
  recovery: 'Откройте главное окно Voxmerin.',
  eventId: 'notification-fixture-event-id'
};

export const SPEECH_NOT_DETECTED_FIXTURE: AppError = {
  code: 'speech_not_detected',
  kind: 'expected',
  message: 'Речь не обнаружена.',
  recovery: 'Проверьте микрофон или произнесите фразу ещё раз. Это уведомление можно отключить в настройках.',
  eventId: null
};

export const ACTION_FIXTURE_ERROR: AppError = {
  code: 'notification_action_failed',
  kind: 'unexpected',
  message: 'Не удалось выполнить действие из уведомления.',
  recovery: 'Повторите действие.',
  eventId: 'notification-action-event-id'
};

const PREVIEW_ACTIONS: Record<string, NotificationAction> = {
  update: { type: 'openAppUpdate', version: '2026.912.286' },
  main: { type: 'openMain' },
  settings: { type: 'openSettings' },
  restart: { type: 'restartApp' }
};

export interface NotificationPreview {
  snapshot: NotificationSnapshot;
  commandError: AppError | null;
}

export function notificationPreview(query: URLSearchParams): NotificationPreview {
  const structured = query.get('structured_error');
  const error =
    structured === '1'
      ? { ...NOTIFICATION_FIXTURE_ERROR }
      : structured === 'speech_not_detected'
        ? { ...SPEECH_NOT_DETECTED_FIXTURE }
        : null;
  const severityParam = query.get('severity');
  const severity: NotificationSeverity = error
    ? 'error'
    : severityParam === 'warning' || severityParam === 'error'
      ? severityParam
      : 'info';
  const action = PREVIEW_ACTIONS[query.get('action') ?? ''];
  const message = query.get('long') === 'true' ? LONG_MESSAGE : (query.get('message') ?? DEFAULT_MESSAGE);
  const persistent = error !== null || action !== undefined || query.get('persistent') === 'true';
  const item: NotificationItem = {
    id: 'fixture-1',
    title: 'Voxmerin',
    message: error ? error.message : message,
    error,
    severity,
    persistent,
    action: action ?? null
  };
  return {
    snapshot: {
      revision: 1,
      generation: 1,
      status: 'visible',
      item,
      totalDurationMs: 7000,
      remainingMs: 7000,
      progressVisible: !persistent,
      progressRunning: !persistent
    },
    commandError: query.get('action_error') === '1' ? { ...ACTION_FIXTURE_ERROR } : null
  };
}

export type PreviewCommand =
  | { kind: 'ready' }
  | { kind: 'setHovering'; hovering: boolean }
  | { kind: 'close' }
  | { kind: 'hidden' }
  | { kind: 'resize' }
  | { kind: 'activate' };

/** The preview's answer to a page command: the new local snapshot. */
export function previewCommand(snapshot: NotificationSnapshot, command: PreviewCommand): NotificationSnapshot {
  const bump = (changes: Partial<NotificationSnapshot>) => ({ ...snapshot, ...changes, revision: snapshot.revision + 1 });
  switch (command.kind) {
    case 'setHovering':
      if (snapshot.status !== 'visible' || !snapshot.item || snapshot.item.persistent) return snapshot;
      return bump({ progressRunning: !command.hovering });
    case 'close':
    case 'activate':
      if (snapshot.status !== 'visible') return snapshot;
      return bump({ status: 'closing', progressVisible: false, progressRunning: false });
    case 'hidden':
      if (snapshot.status !== 'closing') return snapshot;
      return bump({ status: 'hidden', item: null, remainingMs: 0, progressVisible: false, progressRunning: false });
    default:
      return snapshot;
  }
}
