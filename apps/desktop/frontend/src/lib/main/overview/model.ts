// Texts and numbers of the Overview section.
import { defaultDesktopSettings, type HomeSnapshot, type OverviewStatistics } from '$lib/ipc/contract';

/** The assumed typing speed on a keyboard, words a minute. */
export const TYPING_WORDS_PER_MINUTE = 40;

const counts = new Intl.NumberFormat('ru-RU');

/** A count with Russian digit grouping, or "—" without statistics. */
export function countText(value: number | null | undefined): string {
  return typeof value === 'number' && Number.isFinite(value) ? counts.format(value) : '—';
}

/**
 * A count's text cut after each digit group separator: a card too narrow for
 * the whole number breaks its line there, never inside a group.
 */
export function countGroups(text: string): string[] {
  return text.split(/(?<=[\u00a0\u202f ])/u);
}

/**
 * How many ems wide a count's text is drawn at most in the statistics cards
 * (tabular digits, tightened), a little over: the card gives the value a
 * font size that fits this width into its own.
 */
export function countEms(text: string): number {
  let ems = 0;
  for (const c of text) ems += c >= '0' && c <= '9' ? 0.62 : c === '—' ? 1 : 0.32;
  return Math.max(ems, 1);
}

/** "слово", "слова" or "слов" for a count. */
export function wordsUnit(n: number): string {
  const last2 = n % 100;
  if (last2 >= 11 && last2 <= 14) return 'слов';
  const last = n % 10;
  if (last === 1) return 'слово';
  if (last >= 2 && last <= 4) return 'слова';
  return 'слов';
}

export function speedRatio(overview: OverviewStatistics | null): number {
  return overview ? overview.averageWordsPerMinute / TYPING_WORDS_PER_MINUTE : 0;
}

/** The ratio with one decimal and a full stop, without a trailing ".0". */
export function ratioText(ratio: number): string {
  return ratio.toFixed(1).replace('.0', '');
}

/** "раз" or "раза" after the ratio. */
export function ratioWord(ratio: number): string {
  const rounded = Math.round(ratio * 10) / 10;
  if (!Number.isInteger(rounded)) return 'раза';
  const last = rounded % 10;
  const last2 = rounded % 100;
  if (last === 1 && last2 !== 11) return 'раз';
  if (last >= 2 && last <= 4 && (last2 < 10 || last2 >= 20)) return 'раза';
  return 'раз';
}

export interface GuideHints {
  hotkey: string;
  startTitle: string;
  startAction: string;
  stopTitle: string;
}

/** The first two guide steps follow the hotkey and its mode. */
export function guideHints(home: HomeSnapshot | null): GuideHints {
  const hotkey = home ? home.hotkey : defaultDesktopSettings().hotkey;
  if (home?.hotkeyMode === 'toggle') {
    return { hotkey, startTitle: 'Начните диктовку', startAction: 'Нажмите', stopTitle: 'Нажмите ещё раз для вставки' };
  }
  return { hotkey, startTitle: 'Нажмите и говорите', startAction: 'Зажмите', stopTitle: 'Отпустите для вставки' };
}

export const OVERVIEW_FAILURES = {
  home: {
    operation: 'overview_load_home',
    code: 'overview_home_load_failed',
    message: 'Не удалось загрузить состояние диктовки.',
    recovery: 'Связь с фоновой частью Voxmerin могла прерваться. Перезапустите приложение и повторите загрузку.'
  },
  statistics: {
    operation: 'overview_load_statistics',
    code: 'overview_statistics_load_failed',
    message: 'Не удалось загрузить статистику.',
    recovery: 'Файл статистики мог быть временно недоступен или повреждён. Перезапустите Voxmerin и повторите загрузку.'
  },
  subscription: {
    operation: 'overview_subscription',
    code: 'overview_subscription_failed',
    message: 'Автоматическое обновление недоступно.',
    recovery: 'Связь с фоновой частью Voxmerin прервалась. Закройте и снова откройте окно приложения.'
  },
  reset: {
    operation: 'overview_reset_statistics',
    code: 'overview_reset_failed',
    message: 'Не удалось сбросить статистику.',
    recovery: 'Файл статистики мог быть временно недоступен для записи. Перезапустите Voxmerin и повторите сброс.'
  }
} as const;
