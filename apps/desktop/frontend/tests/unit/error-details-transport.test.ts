import { afterEach, describe, expect, it, vi } from 'vitest';
import { acknowledgeErrorDetails, requestErrorDetails, subscribeErrorDetails } from '../../src/lib/ipc/commands';
import type { AppError } from '../../src/lib/errors/app-error';

const error: AppError = {
  code: 'widget_audio_unavailable',
  kind: 'unexpected',
  message: 'Не удалось показать уровень микрофона.',
  recovery: null,
  eventId: 'e1',
  diagnostic: {
    operation: 'audio_event_fallback',
    causes: [{ category: 'made_up' }],
    capture_file: 'x.txt',
    capture_line: 0,
    stack_origin: 'capture'
  }
};

type Msg = { kind: string; cmd?: string; event?: string; id?: number; args?: unknown };

/** A page window with (optionally) the shell's message handler. */
function installWindow(answer?: (msg: Msg) => unknown) {
  const win = new EventTarget() as EventTarget & Record<string, unknown>;
  const posted: Msg[] = [];
  if (answer) {
    win.webkit = {
      messageHandlers: {
        voxmerin: {
          postMessage: async (m: Msg) => {
            posted.push(m);
            try {
              return { ok: true, value: await answer(m) };
            } catch (e) {
              return { ok: false, error: e };
            }
          }
        }
      }
    };
  }
  (globalThis as Record<string, unknown>).window = win;
  return { win, posted };
}

afterEach(() => {
  delete (globalThis as Record<string, unknown>).window;
  vi.useRealTimers();
});

describe('outside the shell', () => {
  it('dispatches numbered requests with a clean error and a copy of the details', async () => {
    const { win } = installWindow();
    const seen: unknown[] = [];
    const stop = await subscribeErrorDetails(async (items) => void seen.push(...items));
    const details = { httpStatus: 500 };
    await requestErrorDetails(error, details);
    await requestErrorDetails(error);
    await requestErrorDetails(error);
    await Promise.resolve();
    const ids = (seen as { id: number }[]).map((i) => i.id);
    expect(ids[1] - ids[0]).toBe(1);
    expect(ids[2] - ids[1]).toBe(1);
    const first = seen[0] as { error: AppError; details: object };
    expect(first.details).toEqual({ httpStatus: 500 });
    expect(first.details).not.toBe(details);
    expect((seen[1] as { details: object }).details).toEqual({});
    expect(first.error.diagnostic?.causes).toEqual([]);
    expect(first.error.diagnostic?.capture_file).toBe('');
    stop();
    await requestErrorDetails(error);
    expect(seen).toHaveLength(3);
    void win;
    await acknowledgeErrorDetails(1); // nothing to do outside the shell
  });
});

describe('inside the shell', () => {
  it('sends the request to the main window without reporting', async () => {
    const { posted } = installWindow(() => null);
    await requestErrorDetails(error, { httpStatus: 404, responseText: 'nf' });
    expect(posted[0]).toMatchObject({
      kind: 'invoke',
      cmd: 'request_error_details',
      args: { details: { httpStatus: 404, responseText: 'nf' }, error: { code: 'widget_audio_unavailable' } }
    });
    await acknowledgeErrorDetails(7);
    expect(posted[1]).toEqual({ kind: 'invoke', cmd: 'acknowledge_error_details', args: { ids: [7] } });
  });

  it('pumps pending items on start, on events and every 3 s, never twice at once', async () => {
    vi.useFakeTimers();
    let pending = [{ id: 1, error, details: null }];
    const { posted } = installWindow((m) => {
      if (m.kind === 'listen') return 42;
      if (m.cmd === 'get_pending_error_details') return pending;
      return null;
    });
    const runs: number[][] = [];
    let release: () => void = () => {};
    const handler = vi.fn(async (items: { id: number }[]) => {
      runs.push(items.map((i) => i.id));
      await new Promise<void>((r) => (release = r));
    });
    const stop = await subscribeErrorDetails(handler);
    await vi.advanceTimersByTimeAsync(0);
    expect(runs).toEqual([[1]]);
    // Events during a run only mark a request; the running loop picks it up once.
    pending = [
      { id: 1, error, details: null },
      { id: 2, error, details: null }
    ];
    const ipc = (window as unknown as { __VOXMERIN_IPC__: { event: (id: number, e: object) => void } }).__VOXMERIN_IPC__;
    ipc.event(42, { event: 'desktop-error-details-requested', id: 1, payload: null });
    ipc.event(42, { event: 'desktop-error-details-requested', id: 2, payload: null });
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(runs).toEqual([[1], [1, 2]]);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(posted.filter((m) => m.cmd === 'retain_error_details')).toHaveLength(2);
    // The timer starts after the first run has finished.
    await vi.advanceTimersByTimeAsync(3000);
    expect(runs).toHaveLength(3);
    release();
    await vi.advanceTimersByTimeAsync(0);
    stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(posted.at(-1)).toEqual({ kind: 'unlisten', event: 'desktop-error-details-requested', id: 42 });
    await vi.advanceTimersByTimeAsync(9000);
    expect(runs).toHaveLength(3);
  });

  it('rejects when the event subscription fails, and starts no pump', async () => {
    vi.useFakeTimers();
    const { posted } = installWindow((m) => {
      if (m.kind === 'listen') throw 'listen refused';
      return [];
    });
    await expect(subscribeErrorDetails(async () => {})).rejects.toMatchObject({ code: 'ipc_subscription_failed' });
    await vi.advanceTimersByTimeAsync(6000);
    expect(posted.filter((m) => m.kind === 'invoke')).toEqual([]);
  });
});
