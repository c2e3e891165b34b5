import { describe, expect, it, vi } from 'vitest';
import { deferred } from './helpers';
import type { DesktopSettings, SettingsSnapshot } from '../../../src/lib/ipc/contract';
import type { DesktopApi } from '../../../src/lib/main/desktop-api';
import { defaultSettings } from '../../../src/lib/main/fixture/data';
import {
  captureOutcome,
  combinationsOverlap,
  conflictText,
  dbfsText,
  isUnreliable,
  meterPercent,
  meterTone,
  microphoneOptions,
  restoreDelayOptions,
  type HotkeyConflict
} from '../../../src/lib/main/settings/model';
import { SettingsOperationError, SettingsQueue } from '../../../src/lib/main/settings/queue';
import { SettingsPage } from '../../../src/lib/main/settings/page.svelte';

const snapshot = (patch: Partial<DesktopSettings> = {}, importGeneration = 0): SettingsSnapshot => ({
  settings: { ...defaultSettings(), ...patch },
  importGeneration
});

describe('hotkey combinations', () => {
  it.each([
    ['Ctrl+Space', 'control + space', true],
    ['Ctrl+Space', 'Ctrl+Shift+Space', false],
    ['Ctrl+Shift', 'Ctrl+Alt+Shift+K', true],
    ['Alt+Q', 'Ctrl+Shift', false],
    ['Win+K', 'super+k', true]
  ])('%s and %s overlap: %s', (a, b, overlap) => {
    expect(combinationsOverlap(a, b)).toBe(overlap);
    expect(combinationsOverlap(b, a)).toBe(overlap);
  });

  it.each([
    ['Ctrl+Shift', true],
    ['Mouse4', true],
    ['Ctrl+MouseMiddle', true],
    ['CapsLock', false],
    ['', false]
  ])('%s unreliable: %s', (text, unreliable) => {
    expect(isUnreliable(text)).toBe(unreliable);
  });

  const hotkeys = (hotkey: string, quick: string | null, repeat: string | null) => ({
    hotkey,
    quickAddReplacementHotkey: quick,
    repeatLastDictationHotkey: repeat
  });

  it.each([
    ['a swap with the row’s own combination', hotkeys('Ctrl+Space', 'Alt+Q', null), 'quickAddReplacementHotkey', 'Alt+Q'],
    ['the first free recommendation', hotkeys('Ctrl+Space', null, null), 'quickAddReplacementHotkey', 'CapsLock'],
    [
      'a recommendation the third row does not hold',
      hotkeys('Ctrl+Space', null, 'CapsLock'),
      'quickAddReplacementHotkey',
      'Alt+Q'
    ]
  ] as const)('capturing the main hotkey elsewhere offers %s', (_name, settings, target, replacement) => {
    expect(captureOutcome(settings, target, 'Ctrl+Space')).toEqual({
      kind: 'conflict',
      conflict: { target, occupied: 'hotkey', captured: 'Ctrl+Space', replacement }
    });
  });

  it('asks before taking an extra row’s combination for the main hotkey, and saves a free one at once', () => {
    const settings = hotkeys('Ctrl+Space', null, 'F9');
    const outcome = captureOutcome(settings, 'hotkey', 'F9');
    expect(outcome).toEqual({
      kind: 'conflict',
      conflict: { target: 'hotkey', occupied: 'repeatLastDictationHotkey', captured: 'F9', replacement: null }
    });
    expect(conflictText((outcome as { conflict: HotkeyConflict }).conflict)).toBe(
      'Сочетание F9 уже назначено действию «Повторить последнюю диктовку». Заменить назначение? У прежнего действия горячая клавиша будет сброшена.'
    );
    expect(captureOutcome(settings, 'hotkey', 'F8')).toEqual({ kind: 'save', patch: { hotkey: 'F8' } });
  });
});

describe('settings texts', () => {
  it.each([
    [0.25, '-12.0 dBFS', 80, 'recommended'],
    [0.001, '-60.0 dBFS', 0, 'quiet'],
    [1, '0.0 dBFS', 100, 'high'],
    [0.3, '-10.5 dBFS', 83, 'recommended'],
    [0, '\u2212∞ dBFS', 0, 'quiet']
  ])('level %d: %s at %d %% (%s)', (level, text, percent, tone) => {
    expect(dbfsText(level)).toBe(text);
    expect(meterPercent(level)).toBe(percent);
    expect(meterTone(meterPercent(level))).toBe(tone);
  });

  it('offers a stored clipboard delay outside the list in numeric order', () => {
    expect(restoreDelayOptions(700).map((o) => o.label)).toEqual([
      '250 мс',
      '500 мс',
      '700 мс',
      '800 мс',
      '1000 мс',
      '1500 мс',
      '2000 мс'
    ]);
    expect(restoreDelayOptions(500)).toHaveLength(6);
  });

  it('lists an unplugged microphone first, disabled, with its stored label', () => {
    const list = [
      { id: 'usb', label: 'USB-микрофон', isDefault: true },
      { id: 'hdmi', label: 'HDMI', isDefault: false }
    ];
    expect(microphoneOptions(list, { microphoneId: 'gone', microphoneLabel: 'Гарнитура' })).toEqual([
      { value: 'gone', label: 'Недоступен: Гарнитура', disabled: true },
      { value: '', label: 'USB-микрофон' },
      { value: 'hdmi', label: 'HDMI' }
    ]);
    expect(microphoneOptions([], { microphoneId: null, microphoneLabel: 'x' })).toEqual([
      { value: '', label: 'Микрофон по умолчанию' }
    ]);
  });
});

describe('SettingsQueue', () => {
  it('runs saves one after another, each on the last confirmed settings', async () => {
    const queue = new SettingsQueue(snapshot());
    const first = deferred<SettingsSnapshot>();
    const sent: DesktopSettings[] = [];
    const send = vi.fn((settings: DesktopSettings) => {
      sent.push(settings);
      return sent.length === 1 ? first.promise : Promise.resolve({ settings, importGeneration: 0 });
    });
    const a = queue.save({ playSounds: false }, send);
    const b = queue.save({ showWidget: false }, send);
    await Promise.resolve();
    expect(send).toHaveBeenCalledTimes(1);
    first.resolve({ settings: sent[0], importGeneration: 0 });
    await a;
    await b;
    expect(sent[1]).toMatchObject({ playSounds: false, showWidget: false });
  });

  it('a failure carries the confirmed settings and does not stop later operations', async () => {
    const queue = new SettingsQueue(snapshot({ playSounds: true }));
    const failing = queue.save({ playSounds: false }, () => Promise.reject(new Error('disk')));
    const next = queue.save({ showWidget: false }, (settings) => Promise.resolve({ settings, importGeneration: 0 }));
    const error = await failing.catch((e: unknown) => e);
    expect(error).toBeInstanceOf(SettingsOperationError);
    expect((error as SettingsOperationError).confirmed.settings.playSounds).toBe(true);
    expect((await next).settings).toMatchObject({ playSounds: true, showWidget: false });
  });
});

describe('SettingsPage', () => {
  function page(api: Partial<DesktopApi>, hooks = {}) {
    return new SettingsPage({ getSettings: async () => snapshot(), ...api } as DesktopApi, hooks);
  }

  it('a failed change snaps back, and the retry sends the same change again', async () => {
    const saveSettings = vi
      .fn()
      .mockRejectedValueOnce(new Error('locked'))
      .mockImplementation(async (settings: DesktopSettings) => ({ settings, importGeneration: 0 }));
    const p = page({ saveSettings });
    await p.load();
    expect(await p.change({ playSounds: false })).toBe(false);
    expect(p.settings?.playSounds).toBe(true);
    expect(p.error).toMatchObject({ code: 'settings_save_failed', message: 'Не удалось применить настройку.' });
    p.retry();
    await vi.waitFor(() => expect(saveSettings).toHaveBeenCalledTimes(2));
    await vi.waitFor(() => expect(p.settings?.playSounds).toBe(false));
    expect(saveSettings.mock.calls[1][0]).toMatchObject({ playSounds: false });
  });

  it('a generation conflict reloads on retry instead of saving', async () => {
    const getSettings = vi.fn(async () => snapshot({}, 4));
    const saveSettings = vi.fn().mockRejectedValue({
      code: 'configuration_changed',
      kind: 'expected',
      message: 'Настройки изменились',
      recovery: 'Загрузите актуальные настройки.',
      eventId: null
    });
    const p = page({ getSettings, saveSettings });
    await p.load();
    await p.change({ showWidget: false });
    expect(p.error?.code).toBe('configuration_changed');
    p.retry();
    await vi.waitFor(() => expect(getSettings).toHaveBeenCalledTimes(2));
    expect(saveSettings).toHaveBeenCalledTimes(1);
  });

  it('warns about keyboard insertion only after it was saved', async () => {
    const saveSettings = vi
      .fn()
      .mockRejectedValueOnce(new Error('no'))
      .mockImplementation(async (settings: DesktopSettings) => ({ settings, importGeneration: 0 }));
    const p = page({ saveSettings });
    await p.load();
    await p.setInsertionMode('keyboard');
    expect(p.keyboardWarningOpen).toBe(false);
    await p.setInsertionMode('keyboard');
    expect(p.keyboardWarningOpen).toBe(true);
  });

  it('an import names the fields left behind and hands its generation to the other sections', async () => {
    const imported: number[] = [];
    const busy: boolean[] = [];
    const p = page(
      {
        importSettings: async () => ({
          status: 'applied',
          backupPath: '/b.json',
          settings: snapshot({ hotkey: 'F8' }, 3),
          importGeneration: 3,
          unsupportedLegacyFields: ['theme', 'language']
        })
      },
      { onprofileimported: (g: number) => imported.push(g), onprofileimporting: (b: boolean) => busy.push(b) }
    );
    await p.load();
    await p.importProfile();
    expect(p.feedback).toBe('Профиль импортирован, резервная копия сохранена. Не перенесены устаревшие поля: theme, language.');
    expect(p.settings?.hotkey).toBe('F8');
    expect(imported).toEqual([3]);
    expect(busy).toEqual([true, false]);
  });

  it('a capture that times out changes nothing; one taken elsewhere asks first', async () => {
    const captureHotkey = vi
      .fn()
      .mockResolvedValueOnce({ status: 'timeout' })
      .mockResolvedValueOnce({ status: 'captured', hotkey: 'Ctrl+Space' });
    const saveSettings = vi.fn(async (settings: DesktopSettings) => ({ settings, importGeneration: 0 }));
    const p = page({ captureHotkey, saveSettings });
    await p.load();
    await p.captureHotkey('repeatLastDictationHotkey');
    expect(p.capture).toEqual({ state: 'idle' });
    expect(p.error).toBeNull();
    await p.captureHotkey('repeatLastDictationHotkey');
    expect(p.conflict).toMatchObject({ occupied: 'hotkey', replacement: 'CapsLock' });
    expect(saveSettings).not.toHaveBeenCalled();
    await p.resolveConflict();
    expect(saveSettings.mock.calls[0][0]).toMatchObject({ hotkey: 'CapsLock', repeatLastDictationHotkey: 'Ctrl+Space' });
    expect(p.conflict).toBeNull();
  });
});
