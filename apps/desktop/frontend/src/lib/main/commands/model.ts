// The Commands section's rules: labels, defaults, checks of command ids and
// of the AI settings, and the failure texts.
import type { Fallback } from '$lib/errors/app-error';
import type { AiCommandSettings, CommandKind, CommandsSnapshot, VoiceCommand } from '$lib/ipc/contract';
import { normalizeTrigger, SAVE_RECOVERY } from '../records';

export const COMMAND_KINDS: readonly { value: CommandKind; label: string }[] = [
  { value: 'keys', label: 'Нажать клавиши' },
  { value: 'program', label: 'Запустить приложение' },
  { value: 'directory', label: 'Открыть папку' },
  { value: 'shell', label: 'Команда PowerShell' }
];

export const KEY_COMBINATIONS = ['Enter', 'Ctrl+Enter', 'Ctrl+Z', 'Ctrl+A', 'Ctrl+Backspace'] as const;

/** A stored key target as the list shows it: its list entry ignoring case, else as stored. */
export function keyChoice(target: string): string {
  return KEY_COMBINATIONS.find((k) => k.toLowerCase() === target.toLowerCase()) ?? target;
}

export function kindLabel(kind: string): string {
  return COMMAND_KINDS.find((k) => k.value === kind)?.label ?? kind;
}

/** The longest name of a trigger that the accessible names carry, in characters. */
export const TRIGGER_NAME_LIMIT = 40;

/**
 * The trigger as the controls' accessible names name it: its words on one
 * line, or "без фразы" when it has none. A screen reader says a control's
 * whole name each time the control is reached, so a longer trigger is cut
 * after its last word that fits, ending with "…" within TRIGGER_NAME_LIMIT
 * characters (cut inside the word when the first word alone is longer).
 */
export function triggerName(command: Pick<VoiceCommand, 'trigger'>): string {
  const words = command.trigger.trim().split(/\s+/u).join(' ');
  if (words === '') return 'без фразы';
  const chars = [...words];
  if (chars.length <= TRIGGER_NAME_LIMIT) return words;
  const room = TRIGGER_NAME_LIMIT - 1;
  const head = chars.slice(0, room);
  const lastSpace = head.lastIndexOf(' ');
  const kept = chars[room] === ' ' || lastSpace < 0 ? head : head.slice(0, lastSpace);
  return kept.join('') + '…';
}

export function newCommandId(now: () => number = Date.now): string {
  const c = typeof crypto === 'undefined' ? undefined : crypto;
  return typeof c?.randomUUID === 'function' ? c.randomUUID() : `command-${now()}`;
}

export function newCommand(id: string = newCommandId()): VoiceCommand {
  return { id, enabled: true, kind: 'program', trigger: '', target: '', arguments: '', workingDirectory: null };
}

export function copyCommands(snapshot: CommandsSnapshot): CommandsSnapshot {
  return { enabled: snapshot.enabled, items: snapshot.items.map((item) => ({ ...item })), ai: { ...snapshot.ai } };
}

/**
 * A text that is equal for equal values: object keys in sorted order, since
 * the program's replies do not keep one key order from reply to reply.
 */
export const serialized = (value: unknown): string =>
  JSON.stringify(value, (_key, item: unknown) =>
    item !== null && typeof item === 'object' && !Array.isArray(item)
      ? Object.fromEntries(Object.entries(item).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)))
      : item
  );

export const DUPLICATE_ID_MESSAGE = 'У каждой команды должен быть уникальный ID.';

/** Commands whose trimmed id is empty or shared, by id. */
export function commandIdErrors(items: readonly VoiceCommand[]): Record<string, string> {
  const counts = new Map<string, number>();
  for (const item of items) counts.set(item.id.trim(), (counts.get(item.id.trim()) ?? 0) + 1);
  const errors: Record<string, string> = {};
  for (const item of items) {
    const id = item.id.trim();
    if (id === '' || (counts.get(id) ?? 0) > 1) errors[item.id] = DUPLICATE_ID_MESSAGE;
  }
  return errors;
}

export type AiField = 'baseUrl' | 'model' | 'trigger' | 'instruction' | 'systemInstruction';
export type AiErrors = Partial<Record<AiField, string>>;

/** Checks of the AI settings before a test or a save; the API key is never checked. */
export function validateAi(draft: AiCommandSettings, mode: 'test' | 'save'): AiErrors {
  const errors: AiErrors = {};
  const blank = (value: string) => value.trim() === '';
  if (mode === 'test' || draft.enabled) {
    if (blank(draft.baseUrl)) errors.baseUrl = 'Укажите базовый URL провайдера.';
    if (blank(draft.model)) errors.model = 'Укажите модель.';
  }
  if (mode === 'save' && draft.enabled) {
    if (normalizeTrigger(draft.trigger) === '') errors.trigger = 'Укажите хотя бы одну фразу запуска.';
    if (blank(draft.instruction)) errors.instruction = 'Укажите инструкцию по умолчанию.';
    if (blank(draft.systemInstruction)) errors.systemInstruction = 'Укажите системную инструкцию.';
  }
  return errors;
}

/** The AI settings as they are applied from the dialog. */
export function appliedAi(draft: AiCommandSettings): AiCommandSettings {
  return { ...draft, baseUrl: draft.baseUrl.trim(), model: draft.model.trim(), trigger: normalizeTrigger(draft.trigger) };
}

export type CommandsOperation =
  'commands_load' | 'commands_save' | 'commands_reset' | 'commands_pick_target' | 'commands_test_command' | 'commands_test_ai';

export { SAVE_RECOVERY };

export const COMMANDS_FAILURES: Record<CommandsOperation, Fallback> = {
  commands_load: {
    code: 'commands_load_failed',
    message: 'Не удалось загрузить команды.',
    recovery: 'Файл команд мог быть временно недоступен или повреждён. Перезапустите Voxmerin и повторите загрузку.'
  },
  commands_save: { code: 'commands_save_failed', message: 'Не удалось сохранить команды.', recovery: SAVE_RECOVERY },
  commands_reset: {
    code: 'commands_reset_failed',
    message: 'Не удалось сбросить команды.',
    recovery: 'Voxmerin не удалось записать стандартные команды. Перезапустите приложение и повторите сброс.'
  },
  commands_pick_target: {
    code: 'commands_pick_target_failed',
    message: 'Не удалось открыть выбор пути.',
    recovery: 'Windows не смогла открыть системное окно выбора пути. Закройте другие диалоговые окна и повторите попытку.'
  },
  commands_test_command: {
    code: 'commands_test_command_failed',
    message: 'Не удалось выполнить команду.',
    recovery:
      'Путь, аргументы или рабочая папка могли быть неверными, а запуск — заблокирован Windows. Проверьте команду и повторите запуск.'
  },
  commands_test_ai: {
    code: 'commands_test_ai_failed',
    message: 'Провайдер не ответил.',
    recovery: 'Проверьте подключение к интернету и настройки ИИ, затем повторите проверку.'
  }
};

export const COMMANDS_INVALID: Fallback = {
  code: 'commands_invalid',
  message: 'В командах есть ошибки.',
  recovery: 'Исправьте отмеченные команды перед сохранением.'
};

export const TRIGGER_FOCUS_FAILURE: Fallback = {
  code: 'commands_focus_sync_failed',
  message: 'Не удалось синхронизировать состояние редактора команд.'
};
