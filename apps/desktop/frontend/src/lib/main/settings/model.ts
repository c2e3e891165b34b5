// The Settings section's rules: option lists, hotkey combinations and their
// collisions, the microphone list and the level meter, and the failure texts.
import type { Fallback } from '$lib/errors/app-error';
import { defaultDesktopSettings, type DesktopSettings, type MicrophoneEntry } from '$lib/ipc/contract';

export interface Option {
  value: string;
  label: string;
  disabled?: boolean;
}

export const HOTKEY_MODES: Option[] = [
  { value: 'hold', label: 'Зажми и говори' },
  { value: 'toggle', label: 'Свободные руки' }
];

export const INSERTION_MODES: Option[] = [
  { value: 'clipboard', label: 'Вставка из буфера обмена' },
  { value: 'keyboard', label: 'Симуляция клавиатуры' }
];

export const POST_RECOGNITION_KEYS: Option[] = [
  { value: 'none', label: 'Не отправлять' },
  { value: 'enter', label: 'Enter' },
  { value: 'ctrl_enter', label: 'Ctrl + Enter' },
  { value: 'ctrl_a', label: 'Ctrl + A' }
];

const RESTORE_DELAYS = [250, 500, 800, 1000, 1500, 2000];

/** The clipboard restore delays; a stored value not in the list joins it in numeric order. */
export function restoreDelayOptions(stored: number): Option[] {
  const values = RESTORE_DELAYS.includes(stored) ? RESTORE_DELAYS : [...RESTORE_DELAYS, stored].sort((a, b) => a - b);
  return values.map((v) => ({ value: String(v), label: `${v} мс` }));
}

export type SwitchKey = {
  [K in keyof DesktopSettings]: DesktopSettings[K] extends boolean ? K : never;
}[keyof DesktopSettings];

export interface SwitchRow {
  key: SwitchKey;
  title: string;
  description: string;
  note?: string;
  badge?: string;
  target?: string;
}

export const FORMATTING_SWITCHES: SwitchRow[] = [
  {
    key: 'smartInsertion',
    title: 'Умная вставка по контексту',
    description: 'Учитывает текст рядом с курсором и корректирует пробелы, регистр и пунктуацию.',
    note: 'Может работать некорректно в нестандартных полях ввода.'
  },
  { key: 'addPunctuation', title: 'Знаки препинания', description: 'Автоматическая расстановка знаков препинания в тексте.' },
  { key: 'capitalizeFirstWord', title: 'Заглавная буква', description: 'Писать первое слово предложения с заглавной буквы.' },
  {
    key: 'uppercaseText',
    title: 'Верхний регистр',
    description: 'Преобразовывать все буквы распознанного текста в заглавные.',
    badge: 'Новое'
  },
  { key: 'addTrailingPeriod', title: 'Точка в конце', description: 'Ставить точку в конце последнего предложения.' },
  {
    key: 'convertNumbers',
    title: 'Преобразование чисел',
    description:
      'Преобразовывать числительные (например, «две тысячи» в «2 000»). Отключение этой настройки не гарантирует, что все числительные будут записываться прописью.'
  },
  { key: 'replaceTypography', title: 'Кавычки и тире', description: 'Заменять «» на "" и длинное тире на дефис.' }
];

export const FEEDBACK_SWITCHES: SwitchRow[] = [
  { key: 'showWidget', title: 'Отображение виджета', description: 'Показывать плавающий виджет во время записи речи.' },
  { key: 'playSounds', title: 'Звуковые сигналы', description: 'Воспроизводить звуки при начале и окончании записи.' },
  {
    key: 'playNotificationSounds',
    title: 'Звуки уведомлений',
    description: 'Воспроизводить звуковой сигнал при показе уведомлений.'
  }
];

export const SYSTEM_SWITCHES: SwitchRow[] = [
  { key: 'autoLaunch', title: 'Автозагрузка', description: 'Запускать приложение автоматически при старте Windows.' },
  {
    key: 'alwaysRunAsAdmin',
    title: 'Всегда запускать от имени администратора',
    description: 'При следующем запуске приложение будет запрашивать повышение прав.'
  }
];

export const AUTO_DOWNLOAD_SWITCH: SwitchRow = {
  key: 'autoDownloadUpdate',
  title: 'Автоматически скачивать обновления',
  description: 'Загружать новую версию в фоне после успешной проверки.'
};

export const DIAGNOSTICS_SWITCHES: SwitchRow[] = [
  {
    key: 'hardwareAcceleration',
    title: 'Аппаратное ускорение',
    description: 'Выключение может помочь, если интерфейс работает нестабильно. Требует перезапуска.'
  },
  {
    key: 'notifyOnEmptyResult',
    title: 'Уведомление при отсутствии звука',
    description: 'Показывать уведомление, если речь не была распознана.',
    target: 'notify-on-empty-result'
  }
];

export const ARCHIVE_SWITCH: SwitchRow = {
  key: 'recognitionArchiveEnabled',
  title: 'Сохранять записи распознавания',
  description: 'Сохранять каждое распознавание голоса для диагностики ошибок распознавания.'
};

export const SAVE_TO_CLIPBOARD_SWITCH: SwitchRow = {
  key: 'saveToClipboard',
  title: 'Сохранять в буфер обмена',
  description: 'Распознанный текст останется в буфере обмена для ручной вставки.'
};

export const KEEP_MIC_HOT_SWITCH: SwitchRow = {
  key: 'keepMicHot',
  title: 'Оптимизация подготовки микрофона',
  description: 'Снижает задержку перед началом записи, оставляя микрофон активным.',
  note: 'Индикатор использования микрофона может гореть постоянно.',
  target: 'microphone-optimization'
};

export function importFeedback(unsupportedLegacyFields: readonly string[]): string {
  return unsupportedLegacyFields.length === 0
    ? 'Профиль импортирован. Резервная копия сохранена.'
    : `Профиль импортирован, резервная копия сохранена. Не перенесены устаревшие поля: ${unsupportedLegacyFields.join(', ')}.`;
}

// ---- hotkeys ------------------------------------------------------------------------------------

export type HotkeyTarget = 'hotkey' | 'quickAddReplacementHotkey' | 'repeatLastDictationHotkey';

export const HOTKEY_TARGETS: readonly { key: HotkeyTarget; action: string }[] = [
  { key: 'hotkey', action: 'Горячая клавиша' },
  { key: 'quickAddReplacementHotkey', action: 'Быстрое добавление автозамены' },
  { key: 'repeatLastDictationHotkey', action: 'Повторить последнюю диктовку' }
];

export const DEFAULT_HOTKEY = defaultDesktopSettings().hotkey;
export const RECOMMENDED_HOTKEYS = ['Ctrl+Space', 'CapsLock', 'Alt+Q', 'F8'] as const;

const MODIFIERS: Record<string, string> = {
  ctrl: 'ctrl',
  control: 'ctrl',
  commandorcontrol: 'ctrl',
  cmdorctrl: 'ctrl',
  alt: 'alt',
  option: 'alt',
  shift: 'shift',
  win: 'meta',
  meta: 'meta',
  super: 'meta',
  command: 'meta',
  cmd: 'meta'
};
const MOUSE_BUTTONS = new Set(['mousemiddle', 'mouse4', 'mouse5']);

export interface Combination {
  modifiers: Set<string>;
  key: string | null;
  parts: string[];
}

export function parseCombination(text: string): Combination {
  const parts = text
    .split('+')
    .map((p) => p.trim().toLowerCase())
    .filter((p) => p !== '');
  const modifiers = new Set<string>();
  let key: string | null = null;
  for (const part of parts) {
    if (part in MODIFIERS) modifiers.add(MODIFIERS[part]);
    else key = part;
  }
  return { modifiers, key, parts };
}

const subset = (a: Set<string>, b: Set<string>) => [...a].every((m) => b.has(m));

export function combinationsOverlap(a: string, b: string): boolean {
  const x = parseCombination(a);
  const y = parseCombination(b);
  if (x.key !== null && x.key === y.key && subset(x.modifiers, y.modifiers) && subset(y.modifiers, x.modifiers)) return true;
  if (x.key === null && subset(x.modifiers, y.modifiers)) return true;
  return y.key === null && subset(y.modifiers, x.modifiers);
}

/** No ordinary key, or a mouse button among the keys. */
export function isUnreliable(text: string): boolean {
  const { parts } = parseCombination(text);
  if (parts.length === 0) return false;
  const others = parts.filter((p) => !(p in MODIFIERS));
  return others.length === 0 || others.some((p) => MOUSE_BUTTONS.has(p));
}

export const spacedCombination = (text: string) => text.split('+').join(' + ');

export interface HotkeyConflict {
  target: HotkeyTarget;
  occupied: HotkeyTarget;
  captured: string;
  replacement: string | null;
}

type HotkeySettings = Pick<DesktopSettings, HotkeyTarget>;

/** What a captured combination leads to: a save, or a question about the action that holds it. */
export function captureOutcome(
  settings: HotkeySettings,
  target: HotkeyTarget,
  captured: string
): { kind: 'save'; patch: Partial<HotkeySettings> } | { kind: 'conflict'; conflict: HotkeyConflict } {
  const occupied = HOTKEY_TARGETS.find(({ key }) => {
    const held = settings[key];
    return key !== target && typeof held === 'string' && held !== '' && combinationsOverlap(held, captured);
  })?.key;
  if (!occupied) return { kind: 'save', patch: { [target]: captured } };
  if (occupied !== 'hotkey') return { kind: 'conflict', conflict: { target, occupied, captured, replacement: null } };
  const own = settings[target];
  const third = HOTKEY_TARGETS.find(({ key }) => key !== target && key !== 'hotkey')?.key as HotkeyTarget;
  const thirdHeld = settings[third];
  const replacement =
    typeof own === 'string' && own !== ''
      ? own
      : (RECOMMENDED_HOTKEYS.find(
          (r) =>
            !combinationsOverlap(r, captured) &&
            !(typeof thirdHeld === 'string' && thirdHeld !== '' && combinationsOverlap(r, thirdHeld))
        ) ?? null);
  if (replacement === null) return { kind: 'save', patch: { [target]: captured } };
  return { kind: 'conflict', conflict: { target, occupied, captured, replacement } };
}

export const actionName = (target: HotkeyTarget) => HOTKEY_TARGETS.find((t) => t.key === target)?.action ?? target;

export function conflictText(conflict: HotkeyConflict): string {
  const head = `Сочетание ${spacedCombination(conflict.captured)} уже назначено действию «${actionName(conflict.occupied)}».`;
  return conflict.occupied === 'hotkey' && conflict.replacement
    ? `${head} Заменить назначение? Для действия «Горячая клавиша» будет установлено сочетание ${spacedCombination(conflict.replacement)}.`
    : `${head} Заменить назначение? У прежнего действия горячая клавиша будет сброшена.`;
}

export function conflictPatch(conflict: HotkeyConflict): Partial<HotkeySettings> {
  return conflict.occupied === 'hotkey'
    ? { [conflict.target]: conflict.captured, hotkey: conflict.replacement ?? DEFAULT_HOTKEY }
    : { [conflict.target]: conflict.captured, [conflict.occupied]: null };
}

// ---- microphones and the level meter ---------------------------------------------------------

export const DEFAULT_MICROPHONE_LABEL = defaultDesktopSettings().microphoneLabel;

export function microphoneOptions(
  list: readonly MicrophoneEntry[],
  settings: Pick<DesktopSettings, 'microphoneId' | 'microphoneLabel'>
): Option[] {
  const defaultEntry = list.find((m) => m.isDefault);
  const options: Option[] = [
    { value: '', label: defaultEntry?.label ?? DEFAULT_MICROPHONE_LABEL },
    ...list.filter((m) => !m.isDefault).map((m) => ({ value: m.id, label: m.label }))
  ];
  const id = settings.microphoneId;
  if (id !== null && !options.some((o) => o.value === id)) {
    options.unshift({ value: id, label: `Недоступен: ${settings.microphoneLabel}`, disabled: true });
  }
  return options;
}

/** The settings of a chosen microphone ("" is the system default). */
export function microphoneChoice(
  list: readonly MicrophoneEntry[],
  value: string
): Pick<DesktopSettings, 'microphoneId' | 'microphoneLabel'> {
  const entry = value === '' ? list.find((m) => m.isDefault) : list.find((m) => m.id === value);
  return { microphoneId: value === '' ? null : value, microphoneLabel: entry?.label ?? DEFAULT_MICROPHONE_LABEL };
}

export function dbfsText(level: number): string {
  return level > 0 ? `${(20 * Math.log10(level)).toFixed(1)} dBFS` : '\u2212∞ dBFS';
}

export function meterPercent(level: number): number {
  if (!(level > 0)) return 0;
  return Math.round(Math.min(100, Math.max(0, ((20 * Math.log10(level) + 60) / 60) * 100)));
}

export type MeterTone = 'quiet' | 'recommended' | 'medium' | 'high';

export function meterTone(percent: number): MeterTone {
  if (percent < 70) return 'quiet';
  if (percent < 90) return 'recommended';
  return percent < 98 ? 'medium' : 'high';
}

// ---- failures ----------------------------------------------------------------------------------

export const SETTINGS_FAILURES: Record<string, Fallback> = {
  settings_load: {
    code: 'settings_load_failed',
    message: 'Не удалось загрузить настройки.',
    recovery: 'Файл настроек мог быть временно недоступен или повреждён. Перезапустите Voxmerin и повторите загрузку.'
  },
  settings_save: {
    code: 'settings_save_failed',
    message: 'Не удалось применить настройку.',
    recovery:
      'Voxmerin не удалось записать настройку или применить её в Windows. Повторите попытку; если ошибка останется, перезапустите приложение.'
  },
  settings_reset: {
    code: 'settings_reset_failed',
    message: 'Не удалось сбросить настройки.',
    recovery: 'Voxmerin не удалось записать стандартные настройки. Перезапустите приложение и повторите сброс.'
  },
  settings_import: {
    code: 'settings_import_failed',
    message: 'Не удалось импортировать профиль.',
    recovery: 'Файл может быть недоступен, повреждён или иметь неподдерживаемый формат. Выберите JSON-профиль Voxmerin ещё раз.'
  },
  settings_export: {
    code: 'settings_export_failed',
    message: 'Не удалось экспортировать настройки.',
    recovery:
      'Папка может быть недоступна для записи или файл уже открыт другой программой. Выберите другую папку либо повторите экспорт.'
  },
  settings_open: {
    code: 'settings_open_system_target_failed',
    message: 'Не удалось открыть системный раздел.',
    recovery: 'Windows не смогла открыть нужную страницу настроек. Закройте системное окно и повторите попытку.'
  },
  settings_capture_hotkey: {
    code: 'hotkey_capture_failed',
    message: 'Не удалось изменить горячую клавишу.',
    recovery: 'Сочетание могло быть занято другой программой или не зарегистрировано Windows. Выберите его ещё раз.'
  },
  settings_cancel_hotkey_capture: {
    code: 'hotkey_capture_cancel_failed',
    message: 'Не удалось отменить захват горячей клавиши.',
    recovery: 'Windows не завершила захват клавиши. Нажмите Esc или повторите отмену.'
  },
  settings_get_microphones: {
    code: 'microphone_list_unavailable',
    message: 'Не удалось получить список микрофонов.',
    recovery:
      'Микрофон может быть отключён, занят другой программой или недоступен из-за запрета Windows. Проверьте подключение и доступ к микрофону, затем повторите попытку.'
  },
  settings_test_microphone: {
    code: 'microphone_test_failed',
    message: 'Не удалось проверить выбранный микрофон.',
    recovery:
      'Микрофон может быть отключён, занят другой программой или запрещён в настройках Windows. Проверьте его и повторите тест.'
  },
  settings_microphone_playback: {
    code: 'microphone_playback_failed',
    message: 'Не удалось прослушать тестовую запись.',
    recovery: 'Проверьте устройство воспроизведения в Windows и повторите запись.'
  }
};
