import { describe, expect, it } from 'vitest';
import type { AppUpdateSnapshot } from '../../../src/lib/ipc/contract';
import { countText, guideHints, ratioText, ratioWord, speedRatio, wordsUnit } from '../../../src/lib/main/overview/model';
import { initialSection, sectionRequestAction, windowTitle } from '../../../src/lib/main/sections';
import { VersionClicks, localDate, supportHintDue, HINT_STORAGE_KEY } from '../../../src/lib/main/sidebar/model';
import {
  INITIAL_UPDATE_SNAPSHOT,
  dialogDescription,
  effectiveStatus,
  feedbackForResult,
  offersVersion,
  progressPercent,
  sizeText
} from '../../../src/lib/main/update/model';

const snap = (over: Partial<AppUpdateSnapshot>): AppUpdateSnapshot => ({ ...INITIAL_UPDATE_SNAPSHOT, revision: 1, ...over });

describe('overview numbers and words', () => {
  it.each([
    [1, 'слово'],
    [2, 'слова'],
    [5, 'слов'],
    [11, 'слов'],
    [14, 'слов'],
    [21, 'слово'],
    [112, 'слов'],
    [0, 'слов']
  ])('%i words take "%s"', (n, unit) => expect(wordsUnit(n)).toBe(unit));

  it.each([
    [39, null, null],
    [40, '1', 'раз'],
    [60, '1.5', 'раза'],
    [88, '2.2', 'раза'],
    [440, '11', 'раз'],
    [880, '22', 'раза'],
    [200, '5', 'раз'],
    [1240, '31', 'раз']
  ])('an average of %i words a minute', (average, text, word) => {
    const ratio = speedRatio({
      todayWords: 0,
      todaySavedTimeMs: 0,
      totalWords: 0,
      totalDurationMs: 0,
      averageWordsPerMinute: average
    });
    if (text === null) {
      expect(ratio).toBeLessThan(1);
      return;
    }
    expect([ratioText(ratio), ratioWord(ratio)]).toEqual([text, word]);
  });

  it('groups digits the Russian way and shows a dash without statistics', () => {
    expect(countText(57372)).toBe('57\u00a0372');
    expect(countText(undefined)).toBe('—');
    expect(speedRatio(null)).toBe(0);
  });

  it('follows the hotkey and its mode, with hold-mode texts by default', () => {
    expect(guideHints(null)).toEqual({
      hotkey: 'Ctrl+Space',
      startTitle: 'Нажмите и говорите',
      startAction: 'Зажмите',
      stopTitle: 'Отпустите для вставки'
    });
    const home = {
      dictationState: 'ready' as const,
      hotkey: 'Mouse4',
      hotkeyMode: 'toggle' as const,
      recognitionLanguage: 'Русский',
      microphoneLabel: '',
      lastDictation: null,
      todayWords: 0,
      todaySavedTimeMs: 0
    };
    expect(guideHints(home)).toEqual({
      hotkey: 'Mouse4',
      startTitle: 'Начните диктовку',
      startAction: 'Нажмите',
      stopTitle: 'Нажмите ещё раз для вставки'
    });
  });
});

describe('update panel values', () => {
  it.each([
    ['downloading with bytes only', snap({ status: 'downloading', downloadedBytes: 50, totalBytes: 100 }), 50],
    ['never 100 before the end', snap({ status: 'downloading', progress: 99.7 }), 99],
    ['unknown total', snap({ status: 'downloading', downloadedBytes: 50, totalBytes: null }), 0],
    ['negative progress', snap({ status: 'downloading', progress: -3 }), 0],
    ['downloaded', snap({ status: 'downloaded' }), 100],
    ['installing', snap({ status: 'installing' }), 100],
    ['available', snap({ status: 'available', progress: 40 }), null]
  ])('progress: %s', (_, snapshot, percent) => expect(progressPercent(snapshot)).toBe(percent));

  it.each([
    [1048575, '1024 КБ'],
    [1048576, '1.0 МБ'],
    [104857600, '100.0 МБ'],
    [1536, '2 КБ']
  ])('size of %i bytes', (bytes, text) => expect(sizeText(bytes)).toBe(text));

  it('offers a version only in the four offering statuses and with a version', () => {
    expect(offersVersion(snap({ status: 'available', availableVersion: '2' }), '2')).toBe(true);
    expect(offersVersion(snap({ status: 'available', availableVersion: '1' }), '2')).toBe(false);
    expect(offersVersion(snap({ status: 'available', availableVersion: null }))).toBe(false);
    expect(offersVersion(snap({ status: 'idle', availableVersion: '2' }))).toBe(false);
  });

  it('reads "unavailable" as "error" while the store holds an error', () => {
    const error = { code: 'x', kind: 'unexpected' as const, message: 'm', recovery: null, eventId: null };
    expect(effectiveStatus(snap({ status: 'unavailable' }), error)).toBe('error');
    expect(effectiveStatus(snap({ status: 'idle' }), error)).toBe('idle');
    expect(effectiveStatus(snap({ status: 'unavailable' }), null)).toBe('unavailable');
  });

  it('turns a finished action into feedback by its status', () => {
    expect(feedbackForResult(snap({ status: 'idle' }))).toEqual({
      message: 'Обновлений не найдено',
      tone: 'neutral',
      error: null
    });
    expect(feedbackForResult(snap({ status: 'unavailable' }))).toEqual({
      message: 'Проверка обновлений недоступна',
      tone: 'error',
      error: null
    });
    expect(feedbackForResult(snap({ status: 'error' }))?.message).toBe('Не удалось проверить обновления');
    expect(feedbackForResult(snap({ status: 'available' }))).toBeNull();
  });

  it('describes the dialog around the version, or "новая версия"', () => {
    expect(dialogDescription(snap({ status: 'available', availableVersion: null, requiredGate: true }))).toBe(
      'Для продолжения живой диктовки установите Voxmerin новая версия.'
    );
    expect(dialogDescription(snap({ status: 'downloading', availableVersion: '3' }))).toBe(
      'Загружаем Voxmerin 3. Можно скрыть окно и продолжить работу.'
    );
    expect(dialogDescription(snap({ status: 'error' }))).toBeNull();
  });
});

describe('frame routing helpers', () => {
  it('starts on a named section, else on the overview', () => {
    expect(initialSection('files')).toBe('files');
    expect(initialSection('nowhere')).toBe('overview');
    expect(initialSection(null)).toBe('overview');
  });

  it.each([
    [
      { section: 'settings', settingsTarget: 'hotkey' },
      { kind: 'focus-settings', target: 'hotkey' }
    ],
    [
      { section: 'settings', settingsTarget: null },
      { kind: 'select', section: 'settings' }
    ],
    [
      { section: 'settings', settingsTarget: '' },
      { kind: 'select', section: 'settings' }
    ],
    [
      { section: 'history', settingsTarget: 'hotkey' },
      { kind: 'select', section: 'history' }
    ],
    [{ section: 'nowhere', settingsTarget: null }, { kind: 'ignore' }],
    [null, { kind: 'ignore' }]
  ])('section request %j', (payload, action) => expect(sectionRequestAction(payload)).toEqual(action));

  it('builds the window title', () => {
    expect(windowTitle(false, false)).toBe('Voxmerin');
    expect(windowTitle(true, true)).toBe('Voxmerin Preview (с правами администратора)');
  });
});

describe('sidebar gestures', () => {
  it('switches on the tenth click within 3 s, a click exactly 3 s old still counts', () => {
    const clicks = new VersionClicks();
    const results = Array.from({ length: 10 }, (_, i) => clicks.click(1000 + (i === 9 ? 3000 : i * 10)));
    expect(results.slice(0, 9).every((r) => r === 'copy')).toBe(true);
    expect(results[9]).toBe('switch');
    // Clicks are forgotten after a switch.
    expect(clicks.click(4100)).toBe('copy');
  });

  it('never switches when ten clicks spread over more than 3 s', () => {
    const clicks = new VersionClicks();
    const results = Array.from({ length: 20 }, (_, i) => clicks.click(i * 340));
    expect(results).not.toContain('switch');
  });

  it('shows the support hint once a day, every time without storage', () => {
    const store = new Map<string, string>();
    const storage = {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => void store.set(k, v)
    } as unknown as Storage;
    const day = new Date(2026, 0, 5, 23, 30);
    expect(localDate(day)).toBe('2026-01-05');
    expect(supportHintDue(() => storage, day)).toBe(true);
    expect(store.get(HINT_STORAGE_KEY)).toBe('2026-01-05');
    expect(supportHintDue(() => storage, day)).toBe(false);
    expect(supportHintDue(() => storage, new Date(2026, 0, 6, 0, 5))).toBe(true);
    const blocked = () => {
      throw new DOMException('denied', 'SecurityError');
    };
    expect(supportHintDue(blocked, day)).toBe(true);
    expect(supportHintDue(blocked, day)).toBe(true);
  });
});
