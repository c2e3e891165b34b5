import { afterEach, describe, expect, it, vi } from 'vitest';

const captured: { error: Error; tags: Record<string, string> }[] = [];
vi.mock('../../src/lib/errors/sentry-client', () => ({
  startClient: () => ({
    capture(error: Error, tags: Record<string, string>) {
      captured.push({ error, tags });
      return `event-${captured.length}`;
    }
  })
}));

const { initErrorReporting, isDisabledFlag, isInstallationId, isValidDsn, reportFrontendError, resolveSettings, sanitizeEvent } =
  await import('../../src/lib/errors/reporting');
const { normalizeError } = await import('../../src/lib/errors/app-error');

const settings = (over = {}) => ({
  dsn: 'https://public@errors.example.test/42',
  environment: undefined,
  releaseId: 'voxmerin-desktop@2026.1002.416',
  buildNumber: '416',
  displayVersion: '2026.1002.416',
  disabled: '0',
  analyticsEnabled: false,
  analyticsCounterId: undefined,
  ...over
});

describe('DSN and settings', () => {
  it.each([
    ['https://public@errors.example.test/42', true],
    ['http://key@127.0.0.1:9000/1', true],
    ['  https://public@errors.example.test/42  ', true],
    ['https://errors.example.test/42', false], // no public key
    ['https://public@errors.example.test/', false], // path "/"
    ['ftp://public@errors.example.test/42', false],
    ['', false],
    [undefined, false],
    ['not a url', false]
  ])('isValidDsn(%s) = %s', (dsn, valid) => {
    expect(isValidDsn(dsn)).toBe(valid);
  });

  it.each([
    [true, true],
    ['1', true],
    [' TRUE ', true],
    ['Yes', true],
    ['on', true],
    ['0', false],
    ['off', false],
    [false, false],
    [undefined, false]
  ])('isDisabledFlag(%s) = %s', (flag, disabled) => {
    expect(isDisabledFlag(flag)).toBe(disabled);
  });

  it('defaults the environment to development and drops empty settings', () => {
    expect(resolveSettings(settings({ environment: '  ', buildNumber: '' }))).toEqual({
      dsn: 'https://public@errors.example.test/42',
      environment: 'development',
      release: 'voxmerin-desktop@2026.1002.416',
      displayVersion: '2026.1002.416',
      buildNumber: undefined
    });
    expect(resolveSettings(settings({ disabled: 'yes' }))).toBeNull();
    expect(resolveSettings(settings({ dsn: '' }))).toBeNull();
  });

  it.each([
    ['123e4567-e89b-42d3-a456-426614174000', true],
    ['123E4567-E89B-42D3-A456-426614174000', false],
    ['123e4567-e89b-12d3-a456-426614174000', false], // version 1
    ['123e4567-e89b-42d3-c456-426614174000', false], // variant
    [42, false]
  ])('installation id %s', (id, ok) => {
    expect(isInstallationId(id)).toBe(ok);
  });
});

describe('sanitizeEvent', () => {
  const event = {
    event_id: 'abc',
    timestamp: 1,
    platform: 'javascript',
    level: 'error',
    release: 'r',
    environment: 'production',
    user: { ip_address: '10.0.0.1' },
    request: { url: 'http://secret/?q=1', headers: { cookie: 'x' } },
    breadcrumbs: [{ message: 'clicked' }],
    extra: { text: 'user text' },
    tags: {
      surface: 'widget',
      operation: 'ipc.widget.getSnapshot',
      ipc_reason: 'state_not_managed',
      display_version: '2026.1002.416',
      build_number: '41a',
      secret: 'x'
    },
    debug_meta: {
      images: [
        { type: 'sourcemap', code_file: 'http://127.0.0.1/_app/immutable/chunks/a.js?x', debug_id: 'd1' },
        { type: 'sourcemap', code_file: 'C:\\Users\\me\\notes.txt', debug_id: 'd2' },
        { type: 'macho', code_file: 'a.js', debug_id: 'd3' }
      ]
    },
    exception: {
      values: Array.from({ length: 10 }, (_, i) => ({
        type: i === 9 ? 'TypeError' : 'WeirdError',
        value: i === 9 ? 'Value is not callable' : 'secret text',
        stacktrace: {
          frames: [{ filename: '/home/me/secret/app.js', lineno: 1, colno: 2, in_app: true, vars: { a: 1 }, context_line: 'x' }]
        }
      }))
    }
  };

  it('rebuilds the event from the allowed fields only', () => {
    const out = sanitizeEvent(event, '123e4567-e89b-42d3-a456-426614174000');
    expect(Object.keys(out).sort()).toEqual(
      ['debug_meta', 'environment', 'event_id', 'exception', 'level', 'platform', 'release', 'tags', 'timestamp', 'user'].sort()
    );
    expect(out.tags).toEqual({
      runtime: 'svelte',
      stack_origin: 'original',
      surface: 'widget',
      operation: 'ipc.widget.getSnapshot',
      ipc_reason: 'state_not_managed',
      display_version: '2026.1002.416',
      identity_kind: 'installation'
    });
    expect(out.user).toEqual({ id: '123e4567-e89b-42d3-a456-426614174000' });
    expect(out.debug_meta).toEqual({
      images: [{ type: 'sourcemap', code_file: 'http://127.0.0.1/_app/immutable/chunks/a.js', debug_id: 'd1' }]
    });
    const values = (out.exception as { values: { type: string; value: string; stacktrace: unknown }[] }).values;
    expect(values).toHaveLength(8);
    expect(values[7]).toEqual({
      type: 'TypeError',
      value: 'Value is not callable',
      stacktrace: { frames: [{ filename: 'app.js', lineno: 1, colno: 2, in_app: true }] }
    });
    expect(values[0]).toMatchObject({ type: 'UnknownError', value: 'Description hidden; unknown technical cause' });
  });

  it('marks a stack as unavailable and drops unknown surfaces', () => {
    const out = sanitizeEvent({
      tags: { surface: 'elsewhere', operation: 'bad op' },
      exception: { values: [{ type: 'Error' }] }
    });
    expect(out.tags).toEqual({ runtime: 'svelte', stack_origin: 'unavailable', operation: 'unknown' });
    expect(out.user).toBeUndefined();
  });
});

describe('reporting', () => {
  afterEach(() => {
    captured.length = 0;
  });

  it('reports nothing while the DSN is missing', () => {
    expect(initErrorReporting(settings({ dsn: '' }))).toBe(false);
    expect(reportFrontendError(new Error('x'), { surface: 'desktop', operation: 'op' })).toBeNull();
  });

  it('reports an error object once and gives the same event id again', async () => {
    expect(initErrorReporting(settings())).toBe(true);
    await vi.waitFor(() =>
      expect(reportFrontendError(new Error('warm-up'), { surface: 'desktop', operation: 'op' })).not.toBeNull()
    );
    captured.length = 0;
    const error = new TypeError('a is not a function');
    const first = normalizeError(error, { surface: 'notification', operation: 'bad op!', ipcReason: 'unknown_string_rejection' });
    const second = normalizeError(error, { surface: 'notification', operation: 'op' });
    expect(first.eventId).not.toBeNull();
    expect(second.eventId).toBe(first.eventId);
    expect(captured).toHaveLength(1);
    expect(captured[0].tags).toEqual({
      runtime: 'svelte',
      surface: 'notification',
      operation: 'unknown',
      ipc_reason: 'unknown_string_rejection'
    });
    expect(captured[0].error.name).toBe('TypeError');
    expect(captured[0].error.message).toBe('Value is not callable');
  });
});
