// Rules and defaults of the data file's records that the sections and the
// offline fixture share: trigger phrases, the AI command's default texts and
// the punctuation marks of a rule.
import { defaultCommandsSnapshot, type AiCommandSettings } from '$lib/ipc/contract';

/**
 * Trigger phrases: split at "|", every run of punctuation becomes a space,
 * white space collapses, empty parts and case-insensitive repeats are dropped,
 * the rest joined by "|".
 */
export function normalizeTrigger(trigger: string): string {
  const seen = new Set<string>();
  const parts: string[] = [];
  for (const raw of trigger.split('|')) {
    const part = raw
      .replace(/\p{P}+/gu, ' ')
      .replace(/\s+/gu, ' ')
      .trim();
    const key = part.toLocaleLowerCase('ru-RU');
    if (part === '' || seen.has(key)) continue;
    seen.add(key);
    parts.push(part);
  }
  return parts.join('|');
}

/** The AI command's settings of a new data file. */
export function defaultAiSettings(): AiCommandSettings {
  return defaultCommandsSnapshot().ai;
}

export const DEFAULT_AI_INSTRUCTION = defaultAiSettings().instruction;
export const DEFAULT_AI_SYSTEM_INSTRUCTION = defaultAiSettings().systemInstruction;

/** The marks a "punctuation" rule puts in (stored value, label), in the order of its select. */
export const PUNCTUATION_CHOICES: readonly { value: string; label: string }[] = [
  { value: '.', label: '. (точка)' },
  { value: ',', label: ', (запятая)' },
  { value: ';', label: '; (точка с запятой)' },
  { value: ':', label: ': (двоеточие)' },
  { value: '?', label: '? (вопросительный знак)' },
  { value: '!', label: '! (восклицательный знак)' },
  { value: '—', label: '— (тире)' },
  { value: '-', label: '- (минус)' },
  { value: '(', label: '( (открывающая скобка)' },
  { value: ')', label: ') (закрывающая скобка)' },
  { value: 'open_quote', label: '« (открывающая кавычка)' },
  { value: 'close_quote', label: '» (закрывающая кавычка)' },
  { value: '"', label: '" (парная кавычка)' },
  { value: ' ', label: 'Пробел' }
];

export const PUNCTUATION_REPLACEMENTS: readonly string[] = PUNCTUATION_CHOICES.map((c) => c.value);

/** The recovery of an unexpected failure to save commands or rules. */
export const SAVE_RECOVERY =
  'Файл настроек мог быть временно недоступен для записи. Закройте программы, которые могут блокировать файл, и повторите сохранение.';
