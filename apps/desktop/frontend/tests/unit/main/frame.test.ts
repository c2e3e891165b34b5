import { deferred } from './helpers';
import { describe, expect, it, vi } from 'vitest';
import type { AppError } from '../../../src/lib/errors/app-error';
import type { ErrorDetailsEntry } from '../../../src/lib/ipc/contract';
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

const pending = (id: number, withDetails: boolean): ErrorDetailsEntry => ({
  id,
  error: withDetails ? appError(`failure_${id}`) : appError('cancelled', { kind: 'expected', eventId: null }),
  details: {}
});

describe('MainFrame error details queue', () => {
  it('skips items without details, shows one at a time and keeps the shown item first', async () => {
    const { frame, acknowledged } = makeFrame({});
    await frame.deliverErrorDetails([pending(1, false), pending(2, true), pending(3, true)]);
    expect(frame.detailsOpen).toBe(true);
    expect(frame.detailsHead?.id).toBe(2);
    expect(acknowledged).toEqual([1, 2]);
    // A new delivery while item 2 is shown: 2 stays first and is acknowledged again.
    await frame.deliverErrorDetails([pending(3, true), pending(2, true), pending(4, true)]);
    expect(frame.detailsQueue.map((i) => i.id)).toEqual([2, 3, 4]);
    expect(acknowledged).toEqual([1, 2, 2]);
    frame.detailsClosed();
    await Promise.resolve();
    await Promise.resolve();
    expect(frame.detailsHead?.id).toBe(3);
    expect(frame.detailsOpen).toBe(true);
  });

  it('outside the shell only new ids are appended; a closed frame refuses deliveries', async () => {
    const { frame } = makeFrame({}, { inShell: false, eventFixture: true });
    await frame.deliverErrorDetails([pending(5, true)]);
    await frame.deliverErrorDetails([pending(5, true), pending(6, true)]);
    expect(frame.detailsQueue.map((i) => i.id)).toEqual([5, 6]);
    frame.dispose();
    await expect(frame.deliverErrorDetails([pending(7, true)])).rejects.toThrow('Error details host is closed');
  });
});

describe('MainFrame legacy prompt and quick add', () => {
  it('answers the legacy prompt once per page, even when the answer fails', async () => {
    const respond = vi.fn().mockRejectedValue(new Error('no folder'));
    const ask = vi.fn().mockResolvedValue('/opt/old');
    const { frame } = makeFrame({ getLegacyFolderPrompt: ask, respondLegacyFolderPrompt: respond });
    await frame.askLegacyFolder();
    expect(frame.legacyVisible(false)).toBe(true);
    expect(frame.legacyVisible(true)).toBe(false);
    await frame.answerLegacyFolder(false);
    await frame.answerLegacyFolder(true);
    await frame.askLegacyFolder();
    expect(respond).toHaveBeenCalledTimes(1);
    expect(ask).toHaveBeenCalledTimes(1);
    expect(frame.legacyOpen).toBe(false);
    expect(frame.actionError).toMatchObject({ code: 'desktop_action_failed', message: 'Не удалось выполнить действие.' });
  });

  it('fetches once more for events during a fetch; an acknowledged id is acknowledged again, not shown', async () => {
    const answers = [deferred<{ id: string; text: string } | null>(), deferred<{ id: string; text: string } | null>()];
    const get = vi.fn(() => (answers.shift() ?? deferred<null>()).promise);
    const ack = vi.fn().mockResolvedValue(null);
    const { frame } = makeFrame({ getQuickAddReplacementRequest: get, acknowledgeQuickAddReplacementRequest: ack });
    const [first, second] = answers;
    const running = frame.fetchQuickAdd();
    void frame.fetchQuickAdd();
    void frame.fetchQuickAdd();
    expect(get).toHaveBeenCalledTimes(1);
    first.resolve({ id: 'q1', text: 'выделение' });
    await running;
    expect(frame.active).toBe('autoreplace');
    expect(frame.quickAddRequest).toEqual({ id: 'q1', text: 'выделение' });
    expect(get).toHaveBeenCalledTimes(2);
    await frame.quickAddAccepted('q1');
    expect(frame.quickAddRequest).toBeNull();
    frame.select('overview');
    second.resolve({ id: 'q1', text: 'выделение' });
    await vi.waitFor(() => expect(ack).toHaveBeenCalledTimes(2));
    expect(frame.active).toBe('overview');
    expect(frame.quickAddRequest).toBeNull();
  });
});

describe('MainFrame dictation hint, dropped files and imports', () => {
  it('opens the hint for the latest recognition only, on allowed sections, when focused', async () => {
    const answers: ReturnType<typeof deferred<boolean>>[] = [];
    const { frame } = makeFrame(
      {},
      {
        pageFocused: () => {
          const d = deferred<boolean>();
          answers.push(d);
          return d.promise;
        }
      }
    );
    const a = frame.onRecognitionCompleted({ text: 'первая' });
    const b = frame.onRecognitionCompleted({ text: 'вторая' });
    answers[1].resolve(true);
    answers[0].resolve(true);
    await Promise.all([a, b]);
    expect([frame.hintOpen, frame.hintText]).toEqual([true, 'вторая']);

    frame.hintOpen = false;
    frame.select('history');
    await frame.onRecognitionCompleted({ text: 'третья' });
    expect(frame.hintOpen).toBe(false);
    frame.select('settings');
    await frame.onRecognitionCompleted({ text: '  ' });
    expect(frame.hintOpen).toBe(false);
  });

  it('an unfocused page gets no hint; a start-up error dialog keeps it closed', async () => {
    const { frame } = makeFrame({}, { pageFocused: () => false });
    await frame.onRecognitionCompleted({ text: 'текст' });
    expect(frame.hintOpen).toBe(false);
    const { frame: other } = makeFrame({});
    other.startupDialogOpen = true;
    await other.onRecognitionCompleted({ text: 'текст' });
    expect([other.hintOpen, other.hintText]).toEqual([false, 'текст']);
  });

  it('a drop selects Audio and video and hands the paths to its interface', async () => {
    const { frame } = makeFrame({});
    frame.onDragDrop({ type: 'over' });
    expect(frame.dragging).toBe(true);
    frame.onDragDrop({ type: 'drop', paths: ['/a.mp3'] });
    expect([frame.dragging, frame.active]).toEqual([false, 'files']);
    expect(frame.actionError?.diagnostic?.operation).toBe('add_dropped_files');
    const added: string[][] = [];
    frame.sections.files = { addFiles: (paths) => void added.push(paths) };
    frame.onDragDrop({ type: 'drop', paths: ['/b.mkv'] });
    expect(added).toEqual([['/b.mkv']]);
  });

  it('refreshes the mounted sections with the highest import generation seen', async () => {
    const { frame } = makeFrame({});
    const refreshed: [string, number][] = [];
    frame.sections.history = { refreshAfterImport: (g) => void refreshed.push(['history', g]) };
    frame.sections.autoreplace = {
      refreshAfterImport: (g) => void refreshed.push(['autoreplace', g]),
      discardBlankRules: () => {}
    };
    await frame.profileImported(4);
    await frame.profileImported(2);
    expect(refreshed).toEqual([
      ['history', 4],
      ['autoreplace', 4],
      ['history', 4],
      ['autoreplace', 4]
    ]);
  });

  it('a failed system target remembers the target for the retry; operation open_ + target', async () => {
    const open = vi.fn().mockRejectedValueOnce(new Error('x')).mockResolvedValueOnce(null);
    const { frame } = makeFrame({ openSystemTarget: open });
    await frame.openSystemTarget('logs');
    expect(frame.actionTarget).toBe('logs');
    expect(frame.actionError?.diagnostic?.operation).toBe('open_logs');
    await frame.openSystemTarget('logs');
    expect([frame.actionError, frame.actionTarget]).toEqual([null, null]);
  });
});
