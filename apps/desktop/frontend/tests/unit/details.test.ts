import { describe, expect, it } from 'vitest';
import type { AppError } from '../../src/lib/errors/app-error';
import { sanitizeDiagnostic } from '../../src/lib/errors/diagnostic';
import { diagnosticLines, errorDetailsText, formatHresult, hasErrorDetails } from '../../src/lib/errors/details';

const diag = (causes: unknown[], extra: Record<string, unknown> = {}) => ({
  operation: 'settings_save',
  causes,
  capture_file: 'store.cpp',
  capture_line: 12,
  stack_origin: 'capture',
  ...extra
});

describe('sanitizeDiagnostic', () => {
  it.each([
    ['no operation', { causes: [] }],
    ['operation with a space', { operation: 'a b', causes: [] }],
    ['operation too long', { operation: 'x'.repeat(65), causes: [] }],
    ['no cause list', { operation: 'ok' }],
    ['not an object', 'text']
  ])('drops a diagnostic with %s', (_, value) => {
    expect(sanitizeDiagnostic(value)).toBeUndefined();
  });

  it('examines the first 8 causes and removes invalid ones', () => {
    const causes = Array.from({ length: 10 }, (_, i) =>
      i === 1 ? { category: 'io', kind: 'nope' } : { category: 'http', status: 500 }
    );
    expect(sanitizeDiagnostic(diag(causes))?.causes).toHaveLength(7);
  });

  it.each([
    [
      { category: 'io', kind: 'not_found', os_code: 2 },
      { category: 'io', kind: 'not_found', os_code: 2 }
    ],
    [
      { category: 'io', kind: 'not_found' },
      { category: 'io', kind: 'not_found' }
    ],
    [{ category: 'io', kind: 'not_found', os_code: 2.5 }, null],
    [
      { category: 'json', kind: 'syntax', line: 3, column: 7, extra: 'x' },
      { category: 'json', kind: 'syntax', line: 3, column: 7 }
    ],
    [{ category: 'json', kind: 'syntax', line: 3 }, null],
    [{ category: 'http', status: 99 }, null],
    [
      { category: 'hresult', code: -2147024891 },
      { category: 'hresult', code: -2147024891 }
    ],
    [{ category: 'hresult', code: 4294967295 }, null],
    [
      { category: 'update', kind: { Http: 404 } },
      { category: 'update', kind: { Http: 404 } }
    ],
    [{ category: 'update', kind: { Http: 404, x: 1 } }, null],
    [{ category: 'admin', reason: 'timeout', os_code: -1 }, null],
    [{ category: 'channel_closed', junk: 1 }, { category: 'channel_closed' }],
    [{ category: 'frontend', kind: 'TypeError', code: 26 }, null],
    [{ category: 'made_up' }, null]
  ])('cause %#', (cause, expected) => {
    const out = sanitizeDiagnostic(diag([cause]));
    expect(out?.causes).toEqual(expected ? [expected] : []);
  });

  it.each([
    ['store.cpp', 'store.cpp'],
    ['window.h', 'window.h'],
    ['main.rs', 'main.rs'],
    ['page.svelte', 'page.svelte'],
    ['notes.txt', ''],
    ['../etc/passwd.js', ''],
    ['a'.repeat(126) + '.js', '']
  ])('capture_file %s', (file, kept) => {
    expect(sanitizeDiagnostic(diag([], { capture_file: file }))?.capture_file).toBe(kept);
  });

  it('leaves out an invalid nested context without dropping the diagnostic', () => {
    const out = sanitizeDiagnostic(diag([], { startup: { outcome: 'bad' }, stack_origin: 'panic', capture_line: -1 }));
    expect(out).toEqual({
      operation: 'settings_save',
      causes: [],
      capture_file: 'store.cpp',
      capture_line: 0,
      stack_origin: 'panic'
    });
  });
});

describe('diagnosticLines', () => {
  it.each([
    [{ category: 'hresult', code: -2147024891 }, ['HRESULT: 0x80070005 (-2147024891)']],
    [{ category: 'process_exit', code: null }, ['Код завершения процесса: недоступен']],
    [{ category: 'http', status: 502 }, ['HTTP: 502']],
    [{ category: 'json', kind: 'eof', line: 1, column: 9 }, ['JSON: eof; строка: 1; столбец: 9']],
    [{ category: 'unknown', lost_at: 'opaque_error' }, ['Причина недоступна: opaque_error']],
    [{ category: 'frontend', kind: 'AbortError', code: 20 }, ['Причина: frontend / AbortError', 'Исходный код DOMException: 20']],
    [{ category: 'io', kind: 'permission_denied', os_code: 13 }, ['Причина: io / permission_denied', 'Исходный код ОС: 13']],
    [{ category: 'io', kind: 'other', os_code: null }, ['Причина: io / other', 'Исходный код ОС: недоступен']],
    [{ category: 'update', kind: { Http: 404 } }, ['Причина: update / Http: 404']],
    [{ category: 'window', stage: 'monitor' }, ['Причина: window / monitor']],
    [
      {
        category: 'key_output',
        kind: 'clipboard_snapshot_failed',
        stage: 'prepare_text',
        worker_failure: 'response_timeout',
        clipboard: {
          operation: 'text_paste',
          outcome: 'fallback_without_restore',
          attempts: [
            { failure: 'lock', format: 13, duration_ms: 4, os_code: null, hresult: null },
            { failure: null, format: 1, duration_ms: 2, os_code: 5, hresult: -2147024891 }
          ]
        }
      },
      [
        'Причина: key_output / clipboard_snapshot_failed / prepare_text',
        'Clipboard worker: response_timeout',
        'Буфер: text_paste; исход: fallback_without_restore',
        'Попытка снимка 1: GlobalLock; формат: 13; 4 мс',
        'Глубинная причина неизвестна: Windows не предоставила поясняющий код.',
        'Попытка снимка 2: success; формат: 1; 2 мс',
        'Исходный код ОС: 5',
        'HRESULT: 0x80070005 (-2147024891)'
      ]
    ],
    [
      {
        category: 'key_output',
        kind: 'clipboard_set_failed',
        snapshot_attempt: { failure: 'size_limit', format: null, duration_ms: 1, os_code: null, hresult: null }
      },
      ['Причина: key_output / clipboard_set_failed', 'Отказ данных буфера: size_limit; формат: недоступен']
    ]
  ])('cause %#', (cause, lines) => {
    expect(diagnosticLines(diag([cause]))).toEqual(['Этап: settings_save', ...lines]);
  });

  it('describes a start-up context', () => {
    const attempt = {
      mode: 'transparent',
      result: 'failed',
      stage: 'webview_build',
      capture: 'captured',
      cleanup: 'destroyed',
      truncated: false,
      causes: [{ category: 'window_creation_failed' }],
      cleanup_causes: [{ category: 'http', status: 500 }],
      cleanup_issue: 'timeout'
    };
    const startup = {
      attempts: [attempt],
      outcome: 'fatal',
      build: [2026, 1002, 416],
      elevated: null,
      windows_version: { reason: 'available', hresult: null, components: [10, 0, 19045] },
      detected_webview_version: { reason: 'query_failed', hresult: -2147024894, components: null },
      startup_log: {
        sink: 'temp',
        written: true,
        failures: [{ sink: 'primary', stage: 'append', kind: 'permission_denied', os_code: 5 }]
      },
      jsonl_log: null,
      log_root: { source: 'environment', known_folder_hresult: -1, environment_differs: true }
    };
    expect(diagnosticLines(diag([], { startup }))).toEqual([
      'Этап: settings_save',
      'Результат запуска виджета: fatal',
      'Попытка 1 — Прозрачный виджет: failed; этап: webview_build',
      'Причина: window_creation_failed',
      'Захват причины: captured; обрезка: false; очистка: destroyed',
      'Ошибка очистки: HTTP: 500',
      'Сбой при очистке: timeout',
      'startup.log: temp; запись подтверждена: true',
      'startup.log: primary/append; permission_denied; код ОС: 5',
      'Windows: 10.0.19045',
      'Обнаруженный WebView2: query_failed',
      'Обнаруженный WebView2: HRESULT: 0x80070002 (-2147024894)',
      'Сборка: 2026.1002.416',
      'Повышенные права: недоступно',
      'Каталог журналов: environment; отличается от окружения: true',
      'KnownFolder: HRESULT: 0xFFFFFFFF (-1)'
    ]);
  });

  it('describes a notification recovery context', () => {
    const notification = {
      outcome: 'failed',
      cleanup_state: 'destroyed',
      primary: { stage: 'ready_timeout', causes: [{ category: 'task_cancelled' }], runtime_capture: 'no_message' },
      cleanup: null,
      retry: { stage: 'create', causes: [] },
      attempts: [
        { mode: 'opaque', result: 'failed', failure: { stage: 'show', causes: [] }, cleanup: null, cleanup_state: 'no_handle' }
      ]
    };
    expect(diagnosticLines(diag([], { notification }))).toEqual([
      'Этап: settings_save',
      'Восстановление уведомления: failed',
      'Очистка окна: destroyed',
      'Попытка 1: opaque; failed; очистка: no_handle',
      'Этап попытки: show',
      'Первичная ошибка: ready_timeout',
      'Причина: task_cancelled',
      'Runtime: no_message; обрезано: false',
      'Повторная попытка: create'
    ]);
  });

  it('gives no lines for a diagnostic that does not survive', () => {
    expect(diagnosticLines({ operation: '' })).toEqual([]);
  });
});

describe('formatHresult', () => {
  it.each([
    [-2147024891, '0x80070005 (-2147024891)'],
    [0, '0x00000000 (0)'],
    [1.5, 'недоступен'],
    [null, 'недоступен']
  ])('%s', (value, text) => {
    expect(formatHresult(value)).toBe(text);
  });
});

const err = (over: Partial<AppError>): AppError => ({
  code: 'settings_save_failed',
  kind: 'unexpected',
  message: 'Не удалось сохранить настройки.',
  recovery: 'Повторите действие.',
  eventId: null,
  ...over
});

describe('errorDetailsText', () => {
  it('an unexpected error without event id has no event line', () => {
    expect(errorDetailsText(err({}))).toBe(
      'Не удалось сохранить настройки.\nПовторите действие.\nКод операции: settings_save_failed'
    );
  });
  it('ends with the HTTP line and the response text', () => {
    const text = errorDetailsText(
      err({ eventId: ' abc ', diagnostic: diag([{ category: 'http', status: 404 }]) as never }),
      404,
      'Not Found'
    );
    expect(text.split('\n')).toEqual([
      'Не удалось сохранить настройки.',
      'Повторите действие.',
      'Код операции: settings_save_failed',
      'Этап: settings_save',
      'HTTP: 404',
      'ID события Sentry: abc',
      'HTTP: 404',
      'Not Found'
    ]);
  });
  it('an expected error shows no event id', () => {
    expect(errorDetailsText(err({ kind: 'expected', eventId: 'abc', recovery: ' ' }))).toBe(
      'Не удалось сохранить настройки.\nКод операции: settings_save_failed'
    );
  });
});

describe('hasErrorDetails', () => {
  it.each([
    [err({ kind: 'expected', code: 'speech_not_detected' }), undefined, undefined, false],
    [err({ kind: 'expected', code: 'cancelled' }), 500, 'x', false],
    [err({ kind: 'expected', code: 'route_not_found' }), undefined, undefined, false],
    [err({ kind: 'expected', code: 'configuration_changed' }), undefined, undefined, true],
    [err({ kind: 'unexpected', code: 'speech_not_detected' }), undefined, undefined, true],
    [err({}), undefined, undefined, true]
  ])('%#', (error, status, text, offered) => {
    expect(hasErrorDetails(error, status, text)).toBe(offered);
  });
});
