// The Russian text of an error's details: the lines of its diagnostic, the text
// the copy button puts on the clipboard, and whether details are offered at all.
import type { AppError } from './app-error';
import { sanitizeDiagnostic, type DiagnosticCause } from './diagnostic';

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const MISSING = 'недоступен';

export function formatHresult(value: unknown): string {
  if (typeof value !== 'number' || !Number.isInteger(value)) return MISSING;
  const unsigned = (value >>> 0).toString(16).toUpperCase().padStart(8, '0');
  return `0x${unsigned} (${value | 0})`;
}

/** A "$" value: a text as is, a number in decimal, an object as its pairs, else "недоступен". */
export function showValue(value: unknown): string {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  if (isObj(value)) {
    return Object.entries(value)
      .map(([key, v]) => {
        const shown = key.endsWith('hresult')
          ? formatHresult(v)
          : typeof v === 'number' && Number.isFinite(v)
            ? String(v)
            : MISSING;
        return `${key}: ${shown}`;
      })
      .join('; ');
  }
  return MISSING;
}

const SNAPSHOT_FAILURE_NAMES: Record<string, string> = {
  enumeration: 'EnumClipboardFormats',
  read_unavailable: 'GetClipboardData',
  unsupported_storage: 'storage_policy',
  empty_data: 'GlobalSize',
  size_limit: 'snapshot_budget',
  allocation: 'try_reserve_exact',
  lock: 'GlobalLock'
};
const UNEXPLAINED_FAILURES = ['read_unavailable', 'enumeration', 'empty_data', 'lock'];

function clipboardLines(clipboard: Obj): string[] {
  const lines = [`Буфер: ${showValue(clipboard.operation)}; исход: ${showValue(clipboard.outcome)}`];
  const attempts = Array.isArray(clipboard.attempts) ? clipboard.attempts : [];
  attempts.forEach((attempt: Obj, index: number) => {
    const failure = typeof attempt.failure === 'string' ? attempt.failure : null;
    const name = failure ? (SNAPSHOT_FAILURE_NAMES[failure] ?? failure) : 'success';
    lines.push(
      `Попытка снимка ${index + 1}: ${name}; формат: ${showValue(attempt.format)}; ${showValue(attempt.duration_ms)} мс`
    );
    const hasOs = attempt.os_code !== null && attempt.os_code !== undefined;
    const hasHr = attempt.hresult !== null && attempt.hresult !== undefined;
    if (hasOs) lines.push(`Исходный код ОС: ${showValue(attempt.os_code)}`);
    if (hasHr) lines.push(`HRESULT: ${formatHresult(attempt.hresult)}`);
    if (failure && UNEXPLAINED_FAILURES.includes(failure) && !hasOs && !hasHr) {
      lines.push('Глубинная причина неизвестна: Windows не предоставила поясняющий код.');
    }
  });
  return lines;
}

export function causeLines(cause: DiagnosticCause): string[] {
  switch (cause.category) {
    case 'hresult':
      return [`HRESULT: ${formatHresult(cause.code)}`];
    case 'process_exit':
      return [`Код завершения процесса: ${showValue(cause.code)}`];
    case 'http':
      return [`HTTP: ${showValue(cause.status)}`];
    case 'json':
      return [`JSON: ${showValue(cause.kind)}; строка: ${showValue(cause.line)}; столбец: ${showValue(cause.column)}`];
    case 'unknown':
      return [`Причина недоступна: ${showValue(cause.lost_at)}`];
    case 'frontend': {
      const lines = [`Причина: frontend / ${showValue(cause.kind)}`];
      if (typeof cause.code === 'number') lines.push(`Исходный код DOMException: ${cause.code}`);
      return lines;
    }
    default: {
      const parts = ['category', 'kind', 'stage', 'reason', 'step', 'read_failure']
        .filter((key) => cause[key] !== undefined && cause[key] !== null)
        .map((key) => showValue(cause[key]));
      const lines = [`Причина: ${parts.join(' / ')}`];
      if ('os_code' in cause) lines.push(`Исходный код ОС: ${showValue(cause.os_code)}`);
      if (cause.worker_failure !== undefined && cause.worker_failure !== null) {
        lines.push(`Clipboard worker: ${showValue(cause.worker_failure)}`);
      }
      if (isObj(cause.clipboard)) lines.push(...clipboardLines(cause.clipboard));
      else if (isObj(cause.snapshot_attempt)) {
        const a = cause.snapshot_attempt;
        lines.push(`Отказ данных буфера: ${showValue(a.failure)}; формат: ${showValue(a.format)}`);
      }
      return lines;
    }
  }
}

const causesLines = (causes: unknown, prefix = ''): string[] =>
  (Array.isArray(causes) ? causes : []).flatMap((c: DiagnosticCause) => causeLines(c).map((line) => prefix + line));

function startupLines(s: Obj): string[] {
  const lines = [`Результат запуска виджета: ${showValue(s.outcome)}`];
  (s.attempts as Obj[]).forEach((a, index) => {
    const mode = a.mode === 'transparent' ? 'Прозрачный виджет' : 'Непрозрачный виджет';
    lines.push(`Попытка ${index + 1} — ${mode}: ${showValue(a.result)}; этап: ${showValue(a.stage)}`);
    lines.push(...causesLines(a.causes));
    lines.push(`Захват причины: ${showValue(a.capture)}; обрезка: ${String(a.truncated)}; очистка: ${showValue(a.cleanup)}`);
    lines.push(...causesLines(a.cleanup_causes, 'Ошибка очистки: '));
    if (a.cleanup_issue !== undefined) lines.push(`Сбой при очистке: ${showValue(a.cleanup_issue)}`);
  });
  for (const [name, key] of [
    ['startup.log', 'startup_log'],
    ['voxmerin.jsonl', 'jsonl_log']
  ]) {
    const log = s[key];
    if (!isObj(log)) continue;
    lines.push(`${name}: ${showValue(log.sink)}; запись подтверждена: ${String(log.written)}`);
    for (const f of log.failures as Obj[]) {
      lines.push(`${name}: ${showValue(f.sink)}/${showValue(f.stage)}; ${showValue(f.kind)}; код ОС: ${showValue(f.os_code)}`);
    }
  }
  for (const [label, key] of [
    ['Windows', 'windows_version'],
    ['Обнаруженный WebView2', 'detected_webview_version']
  ]) {
    const v = s[key] as Obj;
    const components = Array.isArray(v.components) ? v.components.join('.') : showValue(v.reason);
    lines.push(`${label}: ${components}`);
    if (v.hresult !== null && v.hresult !== undefined) lines.push(`${label}: HRESULT: ${formatHresult(v.hresult)}`);
  }
  lines.push(`Сборка: ${(s.build as number[]).join('.')}`);
  lines.push(`Повышенные права: ${s.elevated === null || s.elevated === undefined ? 'недоступно' : String(s.elevated)}`);
  if (s.elevation_hresult !== undefined) lines.push(`Проверка прав: HRESULT: ${formatHresult(s.elevation_hresult)}`);
  if (isObj(s.log_root)) {
    const r = s.log_root;
    lines.push(`Каталог журналов: ${showValue(r.source)}; отличается от окружения: ${String(r.environment_differs)}`);
    if (r.known_folder_hresult !== null && r.known_folder_hresult !== undefined) {
      lines.push(`KnownFolder: HRESULT: ${formatHresult(r.known_folder_hresult)}`);
    }
  }
  return lines;
}

function factsLines(facts: Obj, head: string): string[] {
  const lines = [head, ...causesLines(facts.causes)];
  if (facts.runtime_capture !== undefined) {
    lines.push(`Runtime: ${showValue(facts.runtime_capture)}; обрезано: ${String(facts.runtime_truncated === true)}`);
  }
  return lines;
}

function notificationLines(n: Obj): string[] {
  const lines = [`Восстановление уведомления: ${showValue(n.outcome)}`, `Очистка окна: ${showValue(n.cleanup_state)}`];
  ((n.attempts as Obj[] | undefined) ?? []).forEach((a, index) => {
    lines.push(`Попытка ${index + 1}: ${showValue(a.mode)}; ${showValue(a.result)}; очистка: ${showValue(a.cleanup_state)}`);
    for (const facts of [a.failure, a.cleanup]) {
      if (isObj(facts)) lines.push(...factsLines(facts, `Этап попытки: ${showValue(facts.stage)}`));
    }
  });
  for (const [label, key] of [
    ['Первичная ошибка', 'primary'],
    ['Очистка окна', 'cleanup'],
    ['Повторная попытка', 'retry']
  ]) {
    const facts = n[key];
    if (isObj(facts)) lines.push(...factsLines(facts, `${label}: ${showValue(facts.stage)}`));
  }
  return lines;
}

export function diagnosticLines(diagnostic: unknown): string[] {
  const d = sanitizeDiagnostic(diagnostic);
  if (!d) return [];
  const lines = [`Этап: ${d.operation}`, ...causesLines(d.causes)];
  if (d.startup) lines.push(...startupLines(d.startup));
  if (d.notification) lines.push(...notificationLines(d.notification));
  return lines;
}

const notBlank = (v: unknown): v is string => typeof v === 'string' && v.trim() !== '';
const isStatus = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function errorDetailsText(error: AppError, httpStatus?: number | null, responseText?: string | null): string {
  const lines = [error.message];
  if (notBlank(error.recovery)) lines.push(error.recovery);
  lines.push(`Код операции: ${error.code}`);
  lines.push(...diagnosticLines(error.diagnostic));
  if (error.kind === 'unexpected' && notBlank(error.eventId)) lines.push(`ID события Sentry: ${error.eventId.trim()}`);
  if (isStatus(httpStatus)) lines.push(`HTTP: ${httpStatus}`);
  if (notBlank(responseText)) lines.push(responseText);
  return lines.join('\n');
}

// Expected errors that need no details; the 404 page's error is among them so
// that its card shows no details link.
const NO_DETAILS_CODES = [
  'commands_invalid',
  'cancelled',
  'speech_not_detected',
  'invalid_input',
  'command_picker_invalid',
  'route_not_found'
];

export function hasErrorDetails(
  error: AppError | null | undefined,
  httpStatus?: number | null,
  responseText?: string | null
): boolean {
  if (!error) return false;
  if (error.kind === 'expected' && NO_DETAILS_CODES.includes(error.code)) return false;
  return (
    notBlank(error.code) ||
    (error.kind === 'unexpected' && notBlank(error.eventId)) ||
    isStatus(httpStatus) ||
    notBlank(responseText)
  );
}
