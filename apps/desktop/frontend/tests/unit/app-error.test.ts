import { describe, expect, it, vi } from 'vitest';
import {
  allowedMessage,
  frontendDiagnostic,
  isAppError,
  normalizeError,
  reduceFrameFile,
  sanitizeErrorChain,
  type AppError
} from '../../src/lib/errors/app-error';

const ctx = { surface: 'desktop' as const, operation: 'history_delete' };
const native = (recovery: string | null): AppError => ({
  code: 'settings_save_failed',
  kind: 'unexpected',
  message: 'Не удалось сохранить настройки.',
  recovery,
  eventId: 'evt-1'
});

describe('isAppError', () => {
  it.each([
    [native(null), true],
    [{ ...native(null), kind: 'other' }, false],
    [{ ...native(null), code: '  ' }, false],
    [{ code: 'x', kind: 'expected', message: 'm', eventId: null }, false], // no recovery key
    [{ code: 'x', kind: 'expected', message: 'm', recovery: null }, false], // no eventId key
    [{ code: 'x', kind: 'expected', message: 'm', recovery: 5, eventId: null }, false],
    ['text', false],
    [null, false]
  ])('%#', (value, expected) => {
    expect(isAppError(value)).toBe(expected);
  });
});

describe('normalizeError with an existing error', () => {
  it('fills a missing recovery from the fallback, in a copy', () => {
    const error = native(null);
    const out = normalizeError(error, ctx, { code: 'f', message: 'm', recovery: 'Повторите действие.' });
    expect(out).not.toBe(error);
    expect(out).toEqual({ ...error, recovery: 'Повторите действие.' });
  });
  it('trims a native recovery with spaces, in a copy', () => {
    const out = normalizeError(native('  Повторите.  '), ctx);
    expect(out.recovery).toBe('Повторите.');
  });
  it('returns the very same object when nothing changes, without a report', () => {
    const reporter = vi.fn(() => 'id');
    const error = native('Повторите.');
    expect(normalizeError(error, ctx, { code: 'f', message: 'm', recovery: 'other' }, reporter)).toBe(error);
    expect(reporter).not.toHaveBeenCalled();
  });
  it('accepts the JSON text of an AppError', () => {
    const out = normalizeError(JSON.stringify(native('R')), ctx);
    expect(out.code).toBe('settings_save_failed');
    expect(out.recovery).toBe('R');
  });
});

describe('normalizeError with an unknown failure', () => {
  it('treats an object without a recovery key as unknown and reports it', () => {
    const reporter = vi.fn(() => 'event-9');
    const out = normalizeError({ code: 'x', kind: 'expected', message: 'm', eventId: null }, ctx, undefined, reporter);
    expect(out).toMatchObject({
      code: 'frontend_unexpected',
      kind: 'unexpected',
      message: 'Произошла непредвиденная ошибка.',
      recovery: null,
      eventId: 'event-9'
    });
    expect(reporter).toHaveBeenCalledTimes(1);
  });
  it('a plain text rejection with an unsafe operation gives operation "unknown"', () => {
    const out = normalizeError('boom', { surface: 'widget', operation: 'has space' }, { code: 'c', message: 'm' }, () => null);
    expect(out.diagnostic).toEqual({
      operation: 'unknown',
      causes: [{ category: 'frontend', kind: 'NonErrorRejection' }],
      capture_file: '',
      capture_line: 0,
      stack_origin: 'capture'
    });
    expect(sanitizeErrorChain('boom').message).toBe('Non-Error rejection: string');
  });
  it('a failing reporter yields a null event id', () => {
    const out = normalizeError(new Error('x'), ctx, undefined, () => {
      throw new Error('reporter down');
    });
    expect(out.eventId).toBeNull();
  });
});

describe('sanitised messages', () => {
  it.each([
    [
      new TypeError("Cannot read properties of undefined (reading 'x')"),
      'TypeError',
      'Cannot access a property of null or undefined'
    ],
    [new TypeError("Cannot set property 'y' of null"), 'TypeError', 'Cannot access a property of null or undefined'],
    [new TypeError('foo is not a function'), 'TypeError', 'Value is not callable'],
    [new TypeError('secret user text'), 'TypeError', 'Description hidden; unknown technical cause'],
    [new ReferenceError('foo is not defined'), 'ReferenceError', 'Referenced variable is not defined'],
    [new SyntaxError('Unexpected token < in JSON at position 0'), 'SyntaxError', 'Invalid JSON syntax'],
    [new RangeError('x'), 'RangeError', 'Description hidden; unknown technical cause'],
    [new DOMException('denied', 'NotAllowedError'), 'NotAllowedError', 'DOMException code: 0'],
    [new DOMException('gone', 'NotFoundError'), 'NotFoundError', 'DOMException code: 8'],
    [Object.assign(new Error('x'), { name: 'CustomThing' }), 'UnknownError', 'Description hidden; unknown technical cause'],
    [42, 'NonErrorRejection', 'Non-Error rejection: number'],
    [undefined, 'NonErrorRejection', 'Non-Error rejection: undefined']
  ])('%#', (value, kind, message) => {
    const chain = sanitizeErrorChain(value);
    expect(chain.name).toBe(kind);
    expect(chain.message).toBe(message);
  });

  it.each([
    ['Description hidden; unknown technical cause', true],
    ['Non-Error rejection: bigint', true],
    ['Non-Error rejection: thing', false],
    ['DOMException code: 25', true],
    ['DOMException code: 26', false],
    ['DOMException code: 07', false],
    ['anything else', false]
  ])('allowedMessage %s', (text, kept) => {
    expect(allowedMessage(text)).toBe(kept ? text : 'Description hidden; unknown technical cause');
  });
});

describe('error chains', () => {
  const chainOf = (n: number) => {
    let error: Error | undefined;
    for (let i = 0; i < n; i += 1) error = new Error(`link ${i}`, { cause: error });
    return error as Error;
  };
  it('a chain longer than 8 links gives exactly 8 causes', () => {
    expect(frontendDiagnostic(chainOf(12), { operation: 'op' }).causes).toHaveLength(8);
  });
  it('the ipc cause takes the first of the 8 places', () => {
    const causes = frontendDiagnostic(chainOf(12), { operation: 'op', ipcReason: 'state_not_managed' }).causes;
    expect(causes).toHaveLength(8);
    expect(causes[0]).toEqual({ category: 'ipc', kind: 'state_not_managed' });
  });
  it('a DOMException link carries its code', () => {
    const causes = frontendDiagnostic(new Error('top', { cause: new DOMException('x', 'NotFoundError') }), {
      operation: 'op'
    }).causes;
    expect(causes).toEqual([
      { category: 'frontend', kind: 'Error' },
      { category: 'frontend', kind: 'NotFoundError', code: 8 }
    ]);
  });
  it('keeps only frames with safe file names', () => {
    const error = new Error('x');
    error.stack = [
      'Error: x',
      '    at f (http://127.0.0.1/_app/immutable/chunks/a.js:1:2)',
      '    at g (file:///home/user/secret/app.js?token=1:3:4)',
      '    at h (/home/user/private dir/x.txt:5:6)'
    ].join('\n');
    expect(sanitizeErrorChain(error).stack).toBe(
      [
        'Error: Description hidden; unknown technical cause',
        '    at http://127.0.0.1/_app/immutable/chunks/a.js:1:2',
        '    at app.js:3:4'
      ].join('\n')
    );
  });
});

describe('reduceFrameFile', () => {
  it.each([
    ['http://localhost/src/lib/a.ts', 'http://localhost/src/lib/a.ts'],
    ['voxmerin://localhost/_app/immutable/entry/start.js?x=1#y', 'voxmerin://localhost/_app/immutable/entry/start.js'],
    ['https://example.com/_app/immutable/a.js', 'a.js'],
    ['http://127.0.0.1/assets/../a.exe', null],
    ['C:\\Users\\me\\page.svelte', 'page.svelte'],
    ['page.css', null],
    [42, null]
  ])('%s', (location, reduced) => {
    expect(reduceFrameFile(location)).toBe(reduced);
  });
});
