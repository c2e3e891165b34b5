import { describe, expect, it, vi } from 'vitest';
import type { AppError } from '../../../src/lib/errors/app-error';
import type { PendingErrorDetails } from '../../../src/lib/ipc/contract';
import type { DesktopApi } from '../../../src/lib/main/desktop-api';
import type { MainEventSource } from '../../../src/lib/main/events';
import { MainFrame, type FrameDependencies } from '../../../src/lib/main/frame/frame.svelte';

const appError = (code: string, over: Partial<AppError> = {}): AppError => ({
  code,
  kind: 'unexpected',
  message: 'Сбой.',
  recovery: null,
  eventId: 'evt-1',
  ...over
});

const deferred = <T>() => {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
};

const noEvents: MainEventSource = { subscribe: async () => () => {} };

function makeFrame(api: Partial<DesktopApi>, over: Partial<FrameDependencies> = {}) {
  const acknowledged: number[] = [];
  const frame = new MainFrame({
    api: api as DesktopApi,
    events: noEvents,
    inShell: true,
    eventFixture: false,
    initialSection: 'overview',
    errorDetails: { subscribe: async () => () => {}, acknowledge: async (id) => void acknowledged.push(id) },
    pageFocused: () => true,
    tick: () => Promise.resolve(),
    ...over
  });
  return { frame, acknowledged };
}

describe('MainFrame initialisation', () => {
  it('only the newest initialisation changes the state', async () => {
    const first = deferred<boolean>();
    const second = deferred<boolean>();
    const answers = [first, second];
    const { frame } = makeFrame({
      initialize: () => (answers.shift() as ReturnType<typeof deferred<boolean>>).promise,
      getPreviewUpdatesEnabled: async () => true
    });
    const a = frame.initialize();
    const b = frame.initialize();
    second.resolve(true);
    await b;
    first.reject(new Error('late'));
    await a;
    expect(frame.elevated).toBe(true);
    expect(frame.startupError).toBeNull();
    expect(frame.initBusy).toBe(false);
  });

  it('a failure opens the start-up dialog with the fallback texts and closes the hint', async () => {
    const { frame } = makeFrame({ initialize: async () => Promise.reject(new Error('boom')) });
    frame.hintOpen = true;
    await frame.initialize();
    expect(frame.startupDialogOpen).toBe(true);
    expect(frame.hintOpen).toBe(false);
    expect(frame.startupError).toMatchObject({
      code: 'desktop_initialize_failed',
      message: 'Не удалось подготовить приложение.'
    });
    frame.startupShowHelp();
    frame.startupDialogClosed();
    expect(frame.startupError).toBeNull();
    expect(frame.active).toBe('help');
  });
});
