import { describe, expect, it, vi } from 'vitest';
import { deferred } from './helpers';
import type { FileTranscriptionItem, FilesSnapshot } from '../../../src/lib/ipc/contract';
import type { DesktopApi } from '../../../src/lib/main/desktop-api';
import { cardStatusLine, durationText, isSupportedFile, srtIsExact, summaryLine } from '../../../src/lib/main/files/model';
import { FilesStore, type FilesState } from '../../../src/lib/main/files/store';

const file = (id: string, patch: Partial<FileTranscriptionItem> = {}): FileTranscriptionItem => ({
  id,
  path: `/media/${id}.wav`,
  name: `${id}.wav`,
  status: 'completed',
  progress: 100,
  startedAtMs: 1000,
  finishedAtMs: 66000,
  text: `text ${id}`,
  subtitleSegments: [],
  error: null,
  attempt: 1,
  ...patch
});
const snap = (revision: number, items: FileTranscriptionItem[]): FilesSnapshot => ({ revision, items });

describe('files rules', () => {
  it.each([
    ['C:\\Media\\talk.MKV', true],
    ['/home/u/voice.opus', true],
    ['notes.txt', false],
    ['.mp3', false],
    ['record.', false],
    ['archive.mp3.zip', false],
    ['dir.mp3/file', false]
  ])('%s supported: %s', (path, supported) => {
    expect(isSupportedFile(path)).toBe(supported);
  });

  it.each([
    [3725000, '01:02:05'],
    [65000, '01:05'],
    [999, '00:00'],
    [-5000, '00:00']
  ])('%i ms is %s', (ms, text) => {
    expect(durationText(ms)).toBe(text);
  });

  it('describes each card and the queue', () => {
    const items = [
      file('a'),
      file('b', { status: 'processing', progress: 53.6, finishedAtMs: null }),
      file('c', {
        status: 'error',
        error: { code: 'x', kind: 'expected', message: 'Файл повреждён.', recovery: null, eventId: null }
      }),
      file('d', { status: 'error' }),
      file('e', { status: 'queued', startedAtMs: null })
    ];
    expect(items.map((i) => cardStatusLine(i, 34000))).toEqual([
      'Готово · 01:05',
      '54% · 00:33',
      'Файл повреждён.',
      'Не удалось распознать файл',
      'В очереди'
    ]);
    expect(summaryLine(items)).toBe('Готово 1 из 5 · Ошибок: 2');
  });

  it('exports exact SRT timing only when every non-empty line has its fragment', () => {
    expect(srtIsExact('один\r\nдва\n\nтри', 3)).toBe(true);
    expect(srtIsExact('один\nдва', 3)).toBe(false);
    expect(srtIsExact('', 0)).toBe(false);
  });
});

function harness(initial: FilesSnapshot, api: Partial<DesktopApi> = {}) {
  let emit: (payload: FilesSnapshot) => void = () => {};
  const full = { getFiles: async () => initial, ...api } as DesktopApi;
  const store = new FilesStore(full, async (handler) => {
    emit = handler;
    return () => {};
  });
  let state!: FilesState;
  store.subscribe((s) => (state = s));
  return { store, state: () => state, emit: (p: FilesSnapshot) => emit(p) };
}

const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('FilesStore', () => {
  it('keeps a correction through a snapshot of the same attempt and replaces it after a retry', async () => {
    const h = harness(snap(1, [file('a'), file('b')]));
    await settled();
    h.store.editDraft('исправлено');
    h.emit(snap(1, [file('a', { text: 'other' })]));
    expect(h.state().draftText).toBe('исправлено');
    h.emit(snap(2, [file('a', { progress: 100 }), file('b')]));
    expect(h.state()).toMatchObject({ draftText: 'исправлено', draftDirty: true, selectedId: 'a' });
    h.store.select('b');
    expect(h.state().selectedId).toBe('a');
    h.emit(snap(3, [file('a', { attempt: 2, text: 'новый результат' }), file('b')]));
    expect(h.state()).toMatchObject({ draftText: 'новый результат', draftDirty: false });
  });

  it('sends two drops one after the other and warns about the unsupported file', async () => {
    const first = deferred<FilesSnapshot>();
    const addFiles = vi
      .fn()
      .mockReturnValueOnce(first.promise)
      .mockResolvedValueOnce(snap(3, [file('x'), file('y'), file('z')]));
    const h = harness(snap(1, []), { addFiles });
    await settled();
    const a = h.store.addFiles(['/m/x.wav', '/m/y.mp3', '/m/readme.txt']);
    const b = h.store.addFiles(['/m/z.mkv']);
    await settled();
    expect(addFiles.mock.calls).toEqual([[['/m/x.wav', '/m/y.mp3']]]);
    first.resolve(snap(2, [file('x'), file('y')]));
    await a;
    await b;
    expect(addFiles.mock.calls[1]).toEqual([['/m/z.mkv']]);
    expect(h.state().snapshot?.revision).toBe(3);
    // The warning of the first drop was cleared by the second one's start.
    expect(h.state().error).toBeNull();
  });

  it('a drop of only unsupported files sends nothing and explains the formats', async () => {
    const addFiles = vi.fn();
    const h = harness(snap(1, []), { addFiles });
    await settled();
    await h.store.addFiles(['a.txt', 'b.docx']);
    expect(addFiles).not.toHaveBeenCalled();
    expect(h.state().error).toMatchObject({
      code: 'files_unsupported_format',
      kind: 'expected',
      message: '2 файлов имеют неподдерживаемый формат.'
    });
    expect(h.state().error?.recovery).toMatch(/^Выберите файл поддерживаемого формата: WAV, MP3, M4A, OGG, .*, M2TS\.$/);
    h.store.select('nothing');
    expect(h.state().error).toBeNull();
  });

  it('an export saves the correction first and does not export when that fails', async () => {
    const updateFileText = vi
      .fn()
      .mockRejectedValueOnce(new Error('locked'))
      .mockImplementation(async (id: string, text: string) => snap(2, [file(id, { text })]));
    const exportFile = vi.fn(async () => null);
    const h = harness(snap(1, [file('a')]), { updateFileText, exportFile });
    await settled();
    h.store.editDraft('правка');
    await h.store.exportSelected('txt');
    expect(exportFile).not.toHaveBeenCalled();
    expect(h.state().error).toMatchObject({ code: 'files_save_text_failed' });
    await h.store.exportSelected('txt');
    expect(exportFile).toHaveBeenCalledWith('a', 'txt');
    expect(h.state()).toMatchObject({ draftDirty: false, pending: null, draftText: 'правка' });
  });
});
