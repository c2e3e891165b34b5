// The Audio and video section's rules: supported files, progress and time
// texts, the SRT timing check and the failure texts.
import { expectedError, type AppError, type Fallback } from '$lib/errors/app-error';
import type { FileTranscriptionItem, FileTranscriptionStatus } from '$lib/ipc/contract';

export const SUPPORTED_EXTENSIONS = [
  'wav',
  'mp3',
  'm4a',
  'ogg',
  'flac',
  'aac',
  'wma',
  'opus',
  'amr',
  'aiff',
  'aif',
  'caf',
  'mp4',
  'mov',
  'mkv',
  'avi',
  'webm',
  'mpeg',
  'mpg',
  'm4v',
  '3gp',
  'wmv',
  'flv',
  'ts',
  'mts',
  'm2ts'
] as const;

const SUPPORTED = new Set<string>(SUPPORTED_EXTENSIONS);
export const FILE_INPUT_ACCEPT = SUPPORTED_EXTENSIONS.map((e) => `.${e}`).join(',');
export const SUPPORTED_DISPLAY = SUPPORTED_EXTENSIONS.map((e) => e.toUpperCase()).join(', ');

/** Supported: the last path component has an extension (a "." neither first nor last) from the list. */
export function isSupportedFile(path: string): boolean {
  const name = path.split(/[\\/]/).pop() ?? '';
  const dot = name.lastIndexOf('.');
  if (dot <= 0 || dot === name.length - 1) return false;
  return SUPPORTED.has(name.slice(dot + 1).toLowerCase());
}

export function unsupportedWarning(count: number): AppError {
  return expectedError({
    code: 'files_unsupported_format',
    message: count === 1 ? 'Файл имеет неподдерживаемый формат.' : `${count} файлов имеют неподдерживаемый формат.`,
    recovery: `Выберите файл поддерживаемого формата: ${SUPPORTED_DISPLAY}.`
  });
}

export const STATUS_LABELS: Record<FileTranscriptionStatus, string> = {
  queued: 'В очереди',
  processing: 'Распознавание',
  completed: 'Готово',
  error: 'Ошибка',
  cancelled: 'Отменено'
};

export const statusLabel = (status: string) => STATUS_LABELS[status as FileTranscriptionStatus] ?? status;

const clampProgress = (value: unknown) =>
  typeof value === 'number' && Number.isFinite(value) ? Math.min(100, Math.max(0, value)) : 0;

/** The mean progress of all items, each clamped to 0..100. */
export function overallProgress(items: readonly FileTranscriptionItem[]): number {
  if (items.length === 0) return 0;
  return items.reduce((sum, item) => sum + clampProgress(item.progress), 0) / items.length;
}

export const progressText = (progress: number) => `${Math.round(clampProgress(progress))}%`;

export function summaryLine(items: readonly FileTranscriptionItem[]): string {
  const done = items.filter((i) => i.status === 'completed').length;
  const errors = items.filter((i) => i.status === 'error').length;
  return `Готово ${done} из ${items.length}${errors > 0 ? ` · Ошибок: ${errors}` : ''}`;
}

export function summaryText(items: readonly FileTranscriptionItem[]): string {
  const processing = items.find((i) => i.status === 'processing');
  if (processing) return `Сейчас обрабатывается: ${processing.name}`;
  if (items.some((i) => i.status === 'queued')) return 'Очередь подготовлена к обработке.';
  return 'Очередь завершена.';
}

/** Whole seconds as mm:ss, or hh:mm:ss from one hour on. */
export function durationText(ms: number): string {
  const total = Math.floor(Math.max(0, ms) / 1000);
  const two = (n: number) => String(n).padStart(2, '0');
  const [h, m, s] = [Math.floor(total / 3600), Math.floor((total % 3600) / 60), total % 60];
  return h > 0 ? `${two(h)}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

/** The time an item has taken: to now while processing, else to its end; none without both ends. */
export function elapsedText(item: FileTranscriptionItem, now: number): string | null {
  if (item.startedAtMs === null) return null;
  const end = item.status === 'processing' ? now : item.finishedAtMs;
  return end === null ? null : durationText(end - item.startedAtMs);
}

export function cardStatusLine(item: FileTranscriptionItem, now: number): string {
  const time = elapsedText(item, now);
  switch (item.status) {
    case 'processing':
      return `${progressText(item.progress)}${time ? ` · ${time}` : ''}`;
    case 'completed':
      return time ? `Готово · ${time}` : 'Готово';
    case 'queued':
      return 'В очереди';
    case 'cancelled':
      return 'Обработка отменена';
    default:
      return item.error?.message || 'Не удалось распознать файл';
  }
}

/** Non-empty lines of a text (line ends CR LF, CR or LF). */
export const nonEmptyLines = (text: string) => text.split(/\r\n|\r|\n/).filter((line) => line.trim() !== '').length;

/** SRT timing is exact when every non-empty line has its recognised fragment. */
export function srtIsExact(text: string, segmentCount: number): boolean {
  const lines = nonEmptyLines(text);
  return lines > 0 && lines === segmentCount;
}

/** The item and attempt whose text a draft holds. */
export const taskKey = (item: FileTranscriptionItem | undefined) => (item ? `${item.id}:${item.attempt}` : '');

export type FilesOperation =
  | 'files_load'
  | 'files_add'
  | 'files_cancel'
  | 'files_retry'
  | 'files_clear'
  | 'files_copy'
  | 'files_export'
  | 'files_save_text'
  | 'files_subscription'
  | 'files_open_picker';

export const FILES_FAILURES: Record<FilesOperation, Fallback> = {
  files_load: {
    code: 'files_load_failed',
    message: 'Не удалось загрузить очередь.',
    recovery: 'Данные очереди могли быть временно недоступны или повреждены. Перезапустите Voxmerin и повторите загрузку.'
  },
  files_add: {
    code: 'files_add_failed',
    message: 'Не удалось добавить файлы.',
    recovery: 'Файлы могли быть удалены, перемещены или недоступны для чтения. Проверьте их и добавьте снова.'
  },
  files_cancel: {
    code: 'files_cancel_failed',
    message: 'Не удалось отменить обработку.',
    recovery: 'Задача могла уже завершиться или очередь временно недоступна. Дождитесь обновления очереди и повторите отмену.'
  },
  files_retry: {
    code: 'files_retry_failed',
    message: 'Не удалось повторить обработку.',
    recovery: 'Исходный файл мог быть удалён, перемещён или занят другой программой. Проверьте файл и повторите обработку.'
  },
  files_clear: {
    code: 'files_clear_failed',
    message: 'Не удалось очистить очередь.',
    recovery:
      'Очередь могла измениться во время очистки или стать недоступной для записи. Дождитесь завершения текущей задачи и повторите действие.'
  },
  files_copy: {
    code: 'files_copy_failed',
    message: 'Не удалось скопировать текст.',
    recovery:
      'Windows могла временно заблокировать буфер обмена. Закройте приложения, которые работают с буфером, и повторите копирование.'
  },
  files_export: {
    code: 'files_export_failed',
    message: 'Не удалось экспортировать файл.',
    recovery:
      'Папка может быть недоступна для записи или файл уже открыт другой программой. Выберите другое место либо повторите экспорт.'
  },
  files_save_text: {
    code: 'files_save_text_failed',
    message: 'Не удалось сохранить исправленный текст.',
    recovery: 'Очередь могла измениться или стать недоступной для записи. Обновите раздел и повторите сохранение текста.'
  },
  files_subscription: {
    code: 'files_subscription_failed',
    message: 'Не удалось автоматически обновлять очередь.',
    recovery: 'Связь с фоновой частью Voxmerin прервалась. Закройте и снова откройте окно приложения.'
  },
  files_open_picker: {
    code: 'files_open_picker_failed',
    message: 'Не удалось открыть выбор файлов.',
    recovery: 'Windows не смогла открыть системное окно выбора файлов. Закройте другие диалоговые окна и повторите попытку.'
  }
};

export const FILE_PROCESSING_FAILED: AppError = expectedError({
  code: 'file_processing_failed',
  message: 'Не удалось распознать файл.'
});
