// What the main window derives from the update service's snapshot: the
// effective status, the offered version, the progress, the size texts and
// the texts of the update dialog.
import type { AppError } from '$lib/errors/app-error';
import type { AppUpdateSnapshot, AppUpdateStatus } from '$lib/ipc/contract';

export const FEEDBACK_MS = 3200;

/** The fields of a snapshot that offers nothing: no version, no download, no error. */
export const NO_UPDATE_OFFER = {
  availableVersion: null,
  requiredGate: false,
  downloadedBytes: 0,
  totalBytes: null,
  progress: null,
  error: null
} as const satisfies Partial<AppUpdateSnapshot>;

export const INITIAL_UPDATE_SNAPSHOT: AppUpdateSnapshot = {
  revision: 0,
  currentVersion: '—',
  status: 'unavailable',
  ...NO_UPDATE_OFFER
};

const OFFERING: readonly AppUpdateStatus[] = ['available', 'downloading', 'downloaded', 'installing'];

/** "unavailable" reads as "error" while the store holds an error of its own. */
export function effectiveStatus(snapshot: AppUpdateSnapshot, storeError: AppError | null): AppUpdateStatus {
  return snapshot.status === 'unavailable' && storeError ? 'error' : snapshot.status;
}

export function updatesAvailable(status: AppUpdateStatus): boolean {
  return status !== 'unavailable';
}

/** Whether the snapshot offers a version (any, or the given one). */
export function offersVersion(snapshot: AppUpdateSnapshot, version?: string): boolean {
  if (!OFFERING.includes(snapshot.status) || snapshot.availableVersion === null) return false;
  return version === undefined || snapshot.availableVersion === version;
}

/** The highlighted update button: a version is on its way. */
export function isOfferStatus(status: AppUpdateStatus): boolean {
  return OFFERING.includes(status);
}

/** 100 once downloaded; while downloading the percentage, never 100 before the end. */
export function progressPercent(snapshot: AppUpdateSnapshot): number | null {
  if (snapshot.status === 'downloaded' || snapshot.status === 'installing') return 100;
  if (snapshot.status !== 'downloading') return null;
  let value: number;
  if (typeof snapshot.progress === 'number' && Number.isFinite(snapshot.progress)) value = snapshot.progress;
  else if (typeof snapshot.totalBytes === 'number' && snapshot.totalBytes > 0) {
    value = (snapshot.downloadedBytes / snapshot.totalBytes) * 100;
  } else value = 0;
  return Math.min(99, Math.max(0, Math.round(value)));
}

/** "N КБ" below one mebibyte, else "N.N МБ". */
export function sizeText(bytes: number): string {
  if (bytes < 1048576) return `${Math.round(bytes / 1024)} КБ`;
  return `${(bytes / 1048576).toFixed(1)} МБ`;
}

export type FeedbackTone = 'neutral' | 'error';

export interface UpdateFeedback {
  message: string;
  tone: FeedbackTone;
  error: AppError | null;
}

/** The feedback a finished check, download or install gives, by its status. */
export function feedbackForResult(snapshot: AppUpdateSnapshot): UpdateFeedback | null {
  switch (snapshot.status) {
    case 'idle':
      return { message: 'Обновлений не найдено', tone: 'neutral', error: null };
    case 'unavailable':
      return { message: 'Проверка обновлений недоступна', tone: 'error', error: null };
    case 'error':
      return { message: snapshot.error?.message ?? 'Не удалось проверить обновления', tone: 'error', error: snapshot.error };
    default:
      return null;
  }
}

export function dialogTitle(status: AppUpdateStatus): string {
  if (status === 'downloaded') return 'Обновление загружено';
  if (status === 'installing') return 'Устанавливаем обновление';
  if (status === 'error') return 'Не удалось обновить Voxmerin';
  return 'Найдено обновление';
}

export function dialogDescription(snapshot: AppUpdateSnapshot): string | null {
  const v = snapshot.availableVersion ?? 'новая версия';
  switch (snapshot.status) {
    case 'downloading':
      return `Загружаем Voxmerin ${v}. Можно скрыть окно и продолжить работу.`;
    case 'downloaded':
      return `Voxmerin ${v} готов к установке.`;
    case 'installing':
      return 'Приложение перезапустится после запуска установщика.';
    case 'error':
      return null;
    default:
      return snapshot.requiredGate
        ? `Для продолжения живой диктовки установите Voxmerin ${v}.`
        : `Доступна версия ${v}. Установка начнётся только по вашему действию.`;
  }
}

export function primaryLabel(status: AppUpdateStatus): string {
  switch (status) {
    case 'available':
      return 'Скачать обновление';
    case 'downloading':
      return 'Скачивание…';
    case 'downloaded':
      return 'Установить и перезапустить';
    case 'installing':
      return 'Установка…';
    default:
      return 'Повторить';
  }
}

export function updateButtonTitle(status: AppUpdateStatus): string {
  if (status === 'checking') return 'Проверяю обновления…';
  if (isOfferStatus(status)) return 'Открыть обновление';
  if (status === 'error') return 'Повторить проверку';
  return 'Проверить обновления';
}
