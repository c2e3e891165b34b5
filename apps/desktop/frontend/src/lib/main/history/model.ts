// The History section's rules: how a history answer is reconciled with the
// held list by its revision, the date text of an entry and the failure texts.
import type { Fallback } from '$lib/errors/app-error';
import type { HistoryResult, HistorySnapshot } from '$lib/ipc/contract';

export type HistoryOperation =
  'history_load' | 'history_set_enabled' | 'history_delete' | 'history_clear' | 'history_copy' | 'history_subscription';

export const HISTORY_FAILURES: Record<HistoryOperation, Fallback> = {
  history_load: {
    code: 'history_load_failed',
    message: 'Не удалось загрузить историю.',
    recovery: 'Файл истории мог быть временно недоступен или повреждён. Перезапустите Voxmerin и повторите загрузку.'
  },
  history_set_enabled: {
    code: 'history_set_enabled_failed',
    message: 'Не удалось изменить сохранение истории.',
    recovery: 'Voxmerin не удалось записать настройку истории. Перезапустите приложение и повторите изменение.'
  },
  history_delete: {
    code: 'history_delete_failed',
    message: 'Не удалось удалить запись.',
    recovery: 'История могла измениться в другом окне или стать недоступной для записи. Обновите раздел и повторите удаление.'
  },
  history_clear: {
    code: 'history_clear_failed',
    message: 'Не удалось очистить историю.',
    recovery: 'Файл истории мог быть временно недоступен для записи. Перезапустите Voxmerin и повторите очистку.'
  },
  history_copy: {
    code: 'history_copy_failed',
    message: 'Не удалось скопировать текст.',
    recovery:
      'Windows могла временно заблокировать буфер обмена. Закройте приложения, которые работают с буфером, и повторите копирование.'
  },
  history_subscription: {
    code: 'history_subscription_failed',
    message: 'Не удалось автоматически обновлять историю.',
    recovery: 'Связь с фоновой частью Voxmerin прервалась. Закройте и снова откройте окно приложения.'
  }
};

export const HISTORY_CONFLICT_RECOVERY = 'История изменилась в другом окне. Обновите раздел и повторите действие.';

/** The fallback of a conflict of one operation: its code with "_conflict" and its message. */
export function conflictFallback(operation: HistoryOperation): Fallback {
  return {
    code: `${operation}_conflict`,
    message: HISTORY_FAILURES[operation]?.message ?? 'Не удалось выполнить действие.',
    recovery: HISTORY_CONFLICT_RECOVERY
  };
}

/** What the store holds of the native history. */
export interface HeldHistory {
  snapshot: HistorySnapshot | null;
  importGeneration: number | null;
  historyRevision: number | null;
}

export type ReconcileOutcome = 'applied' | 'stale' | 'noop' | 'confirmed' | 'conflict';

export function sameHistory(a: HistorySnapshot, b: HistorySnapshot): boolean {
  return (
    a.enabled === b.enabled &&
    a.items.length === b.items.length &&
    a.items.every((item, i) => {
      const other = b.items[i];
      return item.id === other.id && item.text === other.text && item.createdAt === other.createdAt;
    })
  );
}

/** Reconciles a reply ("response") or an event payload ("event") with the held history. */
export function reconcileHistory(
  held: HeldHistory,
  result: HistoryResult,
  source: 'response' | 'event'
): { outcome: ReconcileOutcome; held: HeldHistory } {
  const revision = held.historyRevision;
  const generation = Math.max(held.importGeneration ?? 0, result.importGeneration);
  if (revision === null || result.historyRevision > revision) {
    return {
      outcome: 'applied',
      held: { snapshot: result.history, historyRevision: result.historyRevision, importGeneration: generation }
    };
  }
  if (result.historyRevision < revision) return { outcome: 'stale', held };
  if (source === 'event') return { outcome: 'noop', held };
  if (held.snapshot !== null && sameHistory(held.snapshot, result.history)) {
    return {
      outcome: 'confirmed',
      held: generation === held.importGeneration ? held : { ...held, importGeneration: generation }
    };
  }
  return { outcome: 'conflict', held };
}

const DATE_FORMAT: Intl.DateTimeFormatOptions = {
  day: '2-digit',
  month: '2-digit',
  year: 'numeric',
  hour: '2-digit',
  minute: '2-digit'
};

/** The date of an entry: digits are Unix milliseconds, anything else a date-time text. */
export function historyDate(createdAt: string): Date | null {
  const date = /^\d+$/.test(createdAt) ? new Date(Number(createdAt)) : new Date(createdAt);
  return Number.isNaN(date.getTime()) ? null : date;
}

export function historyDateText(createdAt: string, timeZone?: string): string {
  const date = historyDate(createdAt);
  if (!date) return 'Дата неизвестна';
  return new Intl.DateTimeFormat('ru-RU', { ...DATE_FORMAT, timeZone }).format(date);
}
