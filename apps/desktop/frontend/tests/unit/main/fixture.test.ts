import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FixtureDesktopApi, type FixtureEnvironment } from '../../../src/lib/main/fixture/fixture-api';
import { normalizeTrigger, fileNameOf } from '../../../src/lib/main/fixture/normalize';

class MemoryStorage {
  #items = new Map<string, string>();
  getItem(k: string) {
    return this.#items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.#items.set(k, v);
  }
}

function fixture(query = '', env: Partial<FixtureEnvironment> = {}) {
  const target = new EventTarget();
  const events: { name: string; detail: unknown }[] = [];
  const record = (name: string) => target.addEventListener(name, (e) => events.push({ name, detail: (e as CustomEvent).detail }));
  [
    'voxmerin-desktop-update-changed',
    'voxmerin-desktop-update-dialog-requested',
    'voxmerin-desktop-home-changed',
    'voxmerin-quick-add-replacement-requested',
    'voxmerin-desktop-update-dialog-open-fixture'
  ].forEach(record);
  const api = new FixtureDesktopApi(new URLSearchParams(query), {
    target,
    session: null,
    document: null,
    ...env
  });
  return { api, target, events };
}

/** Settles a fixture call while the fake clock runs. */
async function settle<T>(promise: Promise<T>): Promise<T> {
  let outcome: { ok: true; value: T } | { ok: false; error: unknown } | null = null;
  promise.then(
    (value) => (outcome = { ok: true, value }),
    (error) => (outcome = { ok: false, error })
  );
  for (let i = 0; i < 100 && outcome === null; i += 1) await vi.advanceTimersByTimeAsync(50);
  const done = outcome as { ok: true; value: T } | { ok: false; error: unknown } | null;
  if (!done) throw new Error('the fixture call never settled');
  if (!done.ok) throw done.error;
  return done.value;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('FixtureDesktopApi: generations', () => {
  it('a settings save with a stale generation fails before any delay', async () => {
    const { api } = fixture('settings_save_delay=100000');
    const settings = (await settle(api.getSettings())).settings;
    await expect(api.saveSettings(settings, 5)).rejects.toMatchObject({
      code: 'configuration_changed',
      kind: 'expected',
      message: 'Настройки изменились',
      eventId: null
    });
  });

  it('after an import, saves that send the old generation are refused in every area', async () => {
    const { api } = fixture();
    const imported = (await settle(api.importSettings())) as { importGeneration: number; settings: { importGeneration: number } };
    expect(imported).toMatchObject({ status: 'applied', importGeneration: 1, settings: { importGeneration: 1 } });
    const commands = (await settle(api.getCommands())).commands;
    await expect(settle(api.saveCommands(commands, 0))).rejects.toMatchObject({
      code: 'configuration_changed',
      message: 'Команды изменились'
    });
    const rules = (await settle(api.getReplacements())).replacements;
    await expect(settle(api.saveReplacements(rules, 0))).rejects.toMatchObject({ message: 'Правила автозамены изменились' });
    await expect(settle(api.saveCommands(commands, 1))).resolves.toMatchObject({ importGeneration: 1 });
  });
});

describe('FixtureDesktopApi: updates', () => {
  it('two downloads in a row share one operation; a check during a download runs after it', async () => {
    const { api, events } = fixture('update=available');
    const first = api.downloadUpdate();
    const second = api.downloadUpdate();
    expect(second).toBe(first);
    const check = api.checkForUpdate();
    const [downloaded, checked] = await settle(Promise.all([first, check]));
    expect(downloaded.status).toBe('downloaded');
    expect(checked.status).toBe('available');
    const statuses = events
      .filter((e) => e.name === 'voxmerin-desktop-update-changed')
      .map((e) => (e.detail as { status: string }).status);
    expect(statuses).toEqual(['downloading', 'downloading', 'downloaded', 'checking', 'available']);
    const revisions = events
      .filter((e) => e.name === 'voxmerin-desktop-update-changed')
      .map((e) => (e.detail as { revision: number }).revision);
    expect(revisions).toEqual([2, 3, 4, 5, 6]);
  });

  it('download and install are refused without an available or downloaded update', async () => {
    const { api } = fixture();
    await expect(settle(api.downloadUpdate())).rejects.toMatchObject({
      code: 'update_not_found',
      message: 'Обновление не найдено.'
    });
    await expect(settle(api.installUpdate())).rejects.toMatchObject({ code: 'update_not_downloaded' });
  });

  it.each([
    ['', { status: 'idle', availableVersion: null }],
    ['update=unavailable', { status: 'unavailable' }],
    ['update=required', { status: 'available', availableVersion: '2026.912.286', requiredGate: true }],
    ['update=downloading', { status: 'downloading', progress: 64, downloadedBytes: 64 * 1048576, totalBytes: 104857600 }],
    ['update=downloading&update_progress=12', { status: 'downloading', progress: 12 }],
    ['update=downloaded', { status: 'downloaded', progress: 100, downloadedBytes: 104857600 }],
    ['update=error', { status: 'error', error: { code: 'update_network_dns', kind: 'expected' } }]
  ])('initial update state for "%s"', async (query, expected) => {
    const { api } = fixture(query);
    expect(await settle(api.getUpdate())).toMatchObject({ revision: 1, currentVersion: '2026.911.285', ...expected });
  });

  it('a blocked-update request opens the dialog at most once in 30 s, and only for the offered version', () => {
    const { target, events } = fixture('update=available');
    const blocked = (version: string, nowMs: unknown) =>
      target.dispatchEvent(new CustomEvent('voxmerin-desktop-update-blocked-fixture', { detail: { version, nowMs } }));
    blocked('2026.912.286', 100000);
    blocked('2026.912.286', 110000);
    blocked('2026.999.0', 200000);
    blocked('2026.912.286', Number.NaN);
    blocked('2026.912.286', 130000);
    const requested = events.filter((e) => e.name === 'voxmerin-desktop-update-dialog-requested').map((e) => e.detail);
    expect(requested).toEqual([{ version: '2026.912.286' }, { version: '2026.912.286' }]);
  });

  it('switching the channel flips the preview flag and resets the update state', async () => {
    const { api } = fixture('preview=1&update=downloaded');
    expect(await settle(api.getPreviewUpdatesEnabled())).toBe(true);
    expect(await settle(api.togglePreviewUpdates())).toBe(false);
    expect(await settle(api.getUpdate())).toMatchObject({ status: 'idle', availableVersion: null, progress: null, revision: 2 });
  });

  it('tells the dialog state only when it changes', async () => {
    const { api, events } = fixture();
    for (const open of [true, true, false]) await settle(api.setUpdateDialogOpen(open));
    expect(events.filter((e) => e.name === 'voxmerin-desktop-update-dialog-open-fixture').map((e) => e.detail)).toEqual([
      { open: true },
      { open: false }
    ]);
  });
});

describe('FixtureDesktopApi: home, quick add and history', () => {
  it('applies the home parameters once; retrying a failed insertion marks it inserted', async () => {
    const { api } = fixture('home_insertion_failed=1&home_long_text=1&home_state=noMicrophone');
    const home = await settle(api.getHome());
    expect(home.dictationState).toBe('noMicrophone');
    expect(home.microphoneLabel).toBe('');
    expect(home.lastDictation).toMatchObject({ status: 'insertionFailed', wordCount: 57 });
    await expect(settle(api.retryLastInsertion('other'))).rejects.toMatchObject({ code: 'dictation_retry_unavailable' });
    const retried = await settle(api.retryLastInsertion('fixture-history-1'));
    expect(retried.lastDictation?.status).toBe('inserted');
    expect((await settle(api.getHome())).lastDictation?.status).toBe('inserted');
  });

  it('answers copies: changing an answer changes nothing inside', async () => {
    const { api } = fixture();
    const overview = await settle(api.getOverview());
    overview.todayWords = 1;
    expect((await settle(api.getOverview())).todayWords).toBe(286);
  });

  it('a quick-add window event becomes the pending request until acknowledged', async () => {
    const { api, target, events } = fixture();
    target.dispatchEvent(new CustomEvent('voxmerin-quick-add-replacement-fixture', { detail: { id: 'q1', text: 'текст' } }));
    expect(events.some((e) => e.name === 'voxmerin-quick-add-replacement-requested')).toBe(true);
    await settle(api.acknowledgeQuickAddReplacementRequest('other'));
    expect(await settle(api.getQuickAddReplacementRequest())).toEqual({ id: 'q1', text: 'текст' });
    await settle(api.acknowledgeQuickAddReplacementRequest('q1'));
    expect(await settle(api.getQuickAddReplacementRequest())).toBeNull();
  });

  it('raises the history revision only when something changed', async () => {
    const { api } = fixture();
    const revision = async () => ((await settle(api.getHistory())) as { historyRevision: number }).historyRevision;
    await settle(api.setHistoryEnabled(true));
    await settle(api.deleteHistoryItem('missing'));
    expect(await revision()).toBe(0);
    await settle(api.deleteHistoryItem('fixture-history-2'));
    await settle(api.setHistoryEnabled(false));
    await settle(api.clearHistory());
    await settle(api.clearHistory());
    expect(await revision()).toBe(3);
  });

  it('reset of the statistics zeroes them and tells the home snapshot changed', async () => {
    const { api, events } = fixture();
    expect(await settle(api.resetStatistics())).toEqual({
      todayWords: 0,
      todaySavedTimeMs: 0,
      totalWords: 0,
      totalDurationMs: 0,
      averageWordsPerMinute: 0
    });
    expect(events.some((e) => e.name === 'voxmerin-desktop-home-changed')).toBe(true);
  });
});

describe('FixtureDesktopApi: commands, rules and settings', () => {
  it('normalises triggers: punctuation, spaces, case-insensitive repeats', () => {
    expect(normalizeTrigger(' Нейросеть!! |нейросеть| Выполни,  команду || ')).toBe('Нейросеть|Выполни команду');
    expect(fileNameOf('C:\\Users\\u\\talk.mp3')).toBe('talk.mp3');
    expect(fileNameOf('/tmp/')).toBe('Аудиофайл');
  });

  it('saves commands normalised and refuses duplicate ids', async () => {
    const { api } = fixture();
    const { commands } = (await settle(api.getCommands())) as unknown as {
      commands: { items: Record<string, unknown>[]; ai: Record<string, unknown> };
    };
    commands.items.push({
      ...commands.items[0],
      id: ' fixture-shell ',
      kind: 'shell',
      trigger: 'Проверь, сборку!',
      target: '  make  '
    });
    commands.ai.baseUrl = '  https://ai.example.test  ';
    const saved = (await settle(api.saveCommands(commands as never, 0))) as {
      commands: { items: { id: string; trigger: string; target: string }[]; ai: { baseUrl: string } };
    };
    expect(saved.commands.items[1]).toMatchObject({ id: 'fixture-shell', trigger: 'Проверь сборку', target: '  make  ' });
    expect(saved.commands.ai.baseUrl).toBe('https://ai.example.test');
    commands.items.push({ ...commands.items[0] });
    await expect(settle(api.saveCommands(commands as never, 0))).rejects.toMatchObject({ code: 'command_id_invalid' });
  });

  it.each([
    [{ kind: 'keys', trigger: '!!', target: 'Enter' }, 'command_trigger_required'],
    [{ kind: 'keys', trigger: 'ок', target: '  ' }, 'command_target_required'],
    [{ kind: 'keys', trigger: 'ок', target: 'Ctrl+Q' }, 'command_key_invalid'],
    [{ kind: 'program', trigger: 'ок', target: 'C:\\tool.txt' }, 'command_program_invalid'],
    [{ kind: 'keys', trigger: 'ок' }, 'command_validation_failed'],
    [{ kind: 'keys', trigger: 'ок', target: 'ctrl+ENTER' }, null]
  ])('tests command %j', async (command, code) => {
    const { api } = fixture();
    const result = settle(api.testCommand(command as never));
    if (code === null) await expect(result).resolves.toBeNull();
    else await expect(result).rejects.toMatchObject({ code });
  });

  it('checks punctuation rules and reports regexp issues in the order flags, pattern, replacement', async () => {
    const { api } = fixture('replacements_invalid_flags=gg&replacements_invalid_pattern=(&replacements_invalid_replacement=$%26');
    const regexp = (id: string, trigger: string, flags: string, replacement: string) => ({
      id,
      enabled: true,
      kind: 'regexp',
      trigger,
      replacement,
      flags
    });
    const issues = await settle(
      api.validateReplacements({
        enabled: true,
        items: [regexp('a', '(', 'gg', '$&'), regexp('b', '(', 'g', '$&'), regexp('c', 'x', 'g', '$&'), regexp('d', '', 'gg', '')]
      } as never)
    );
    expect(issues).toEqual([
      { ruleId: 'a', kind: 'flags' },
      { ruleId: 'b', kind: 'pattern' },
      { ruleId: 'c', kind: 'replacement' }
    ]);
    const bad = {
      enabled: true,
      items: [{ id: 'p', enabled: true, kind: 'punctuation', trigger: 'звёздочка', replacement: '*', flags: 'giu' }]
    };
    await expect(settle(api.saveReplacements(bad as never, 0))).rejects.toMatchObject({
      code: 'replacement_punctuation_invalid'
    });
  });

  it('refuses equal hotkeys only when the conflict parameter is given', async () => {
    const { api } = fixture('settings_hotkey_conflict=primary');
    const { settings } = (await settle(api.getSettings())) as unknown as { settings: Record<string, unknown> };
    expect(settings).toMatchObject({ hotkey: 'Ctrl+Shift+Space', quickAddReplacementHotkey: 'Ctrl+Alt+V' });
    await expect(
      settle(api.saveSettings({ ...settings, repeatLastDictationHotkey: 'ctrl+alt+v' } as never, 0))
    ).rejects.toMatchObject({
      code: 'hotkey_conflict',
      message: 'Горячая клавиша уже занята.',
      recovery: 'Выберите другую комбинацию.'
    });
    await expect(settle(api.saveSettings({ ...settings, repeatLastDictationHotkey: 'F8' } as never, 0))).resolves.toMatchObject({
      settings: { repeatLastDictationHotkey: 'F8' }
    });
  });

  it('a second hotkey capture while one runs is refused; cancelling answers "cancelled"', async () => {
    const { api } = fixture();
    const capture = api.captureHotkey();
    await expect(api.captureHotkey()).rejects.toMatchObject({ code: 'hotkey_capture_busy' });
    await api.cancelHotkeyCapture();
    await expect(capture).resolves.toEqual({ status: 'cancelled' });
    await expect(settle(api.captureHotkey())).resolves.toEqual({ status: 'captured', hotkey: 'Ctrl+Shift+Space' });
  });

  it('the microphone test sends three levels, then a three-second float WAV', async () => {
    const { api } = fixture();
    const levels: number[] = [];
    const result = (await settle(api.testMicrophone((l) => levels.push(l)))) as {
      durationMs: number;
      signalLevel: number;
      audioUrl: string;
    };
    expect(levels).toEqual([0.18, 0.47, 0.72]);
    expect(result).toMatchObject({ durationMs: 3000, signalLevel: 0.72 });
    const binary = atob(result.audioUrl.replace('data:audio/wav;base64,', ''));
    const view = new DataView(Uint8Array.from(binary, (c) => c.charCodeAt(0)).buffer);
    expect(binary.slice(0, 4)).toBe('RIFF');
    expect(view.getUint16(20, true)).toBe(3);
    expect(view.getUint32(24, true)).toBe(8000);
    expect(view.getUint32(40, true)).toBe(3 * 8000 * 4);
    expect(Math.abs(view.getFloat32(44 + 4 * 9, true))).toBeLessThanOrEqual(1 / 16);
  });
});

describe('FixtureDesktopApi: the reorder test state', () => {
  it('the first n saves fail unexpectedly, the state lives in session storage', async () => {
    const session = new MemoryStorage() as unknown as Storage;
    const query = 'reorder_fixture=1&reorder_save_error=commands&reorder_unexpected_failures=2';
    const { api } = fixture(query, { session });
    const { commands } = (await settle(api.getCommands())) as unknown as { commands: { items: { id: string }[] } };
    expect(commands.items.map((c) => c.id)).toEqual(['fixture-command-one', 'fixture-command-two', 'fixture-command-three']);
    commands.items.reverse();
    for (let i = 0; i < 2; i += 1) {
      await expect(settle(api.saveCommands(commands as never, 0))).rejects.toMatchObject({
        code: 'commands_save_failed',
        kind: 'unexpected',
        recovery: 'Нажмите «Повторить», чтобы снова сохранить команды.'
      });
    }
    await settle(api.saveCommands(commands as never, 0));
    // A new page of the same session reads the saved order and fails no more.
    const { api: again } = fixture(query, { session });
    const reloaded = (await settle(again.getCommands())) as { commands: { items: { id: string }[] } };
    expect(reloaded.commands.items[0].id).toBe('fixture-command-three');
    await expect(settle(again.saveCommands(reloaded.commands as never, 0))).resolves.toBeTruthy();
  });

  it('without a count, the first save of the area fails with its configuration conflict', async () => {
    const { api } = fixture('reorder_fixture=1&reorder_save_error=both', { session: new MemoryStorage() as unknown as Storage });
    const { replacements } = (await settle(api.getReplacements())) as unknown as { replacements: never };
    await expect(settle(api.saveReplacements(replacements, 0))).rejects.toMatchObject({ code: 'configuration_changed' });
    await expect(settle(api.saveReplacements(replacements, 0))).resolves.toBeTruthy();
  });
});
