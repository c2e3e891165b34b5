// The Autoreplacement section's rules: kinds and their defaults, punctuation
// labels, what a save sends, the issue texts and the failure texts.
import type { Fallback } from '$lib/errors/app-error';
import type { ReplacementKind, ReplacementRule, ReplacementValidationIssue, ReplacementsSnapshot } from '$lib/ipc/contract';
import { PUNCTUATION_CHOICES, normalizeTrigger, SAVE_RECOVERY } from '../records';

export const REPLACEMENT_KINDS: readonly { value: ReplacementKind; label: string }[] = [
  { value: 'phrase', label: 'Замена фразы' },
  { value: 'punctuation', label: 'Знак препинания' },
  { value: 'line', label: 'Перенос строки' },
  { value: 'paragraph', label: 'Новый абзац' },
  { value: 'regexp', label: 'Регулярное выражение' }
];

/** The regular-expression engine of the native side, named in the issue texts. */
export const REGEX_ENGINE = 'PCRE2';

export function replacementKindLabel(kind: ReplacementKind): string {
  return REPLACEMENT_KINDS.find((k) => k.value === kind)?.label ?? kind;
}

/** The label of a stored punctuation value; an unknown value shows the first label. */
export function punctuationLabel(value: string): string {
  return (PUNCTUATION_CHOICES.find((c) => c.value === value) ?? PUNCTUATION_CHOICES[0]).label;
}

export function kindDefaults(kind: ReplacementKind): Pick<ReplacementRule, 'replacement' | 'flags'> {
  const replacement = kind === 'punctuation' ? '.' : kind === 'line' ? '\n' : kind === 'paragraph' ? '\n\n' : '';
  return { replacement, flags: kind === 'regexp' ? 'giu' : '' };
}

/** A rule after a change of kind: the kind's defaults, the trigger kept only between like kinds. */
export function withKind(rule: ReplacementRule, kind: ReplacementKind): ReplacementRule {
  const keepTrigger = (rule.kind === 'regexp') === (kind === 'regexp');
  return { ...rule, kind, ...kindDefaults(kind), trigger: keepTrigger ? rule.trigger : '' };
}

export function newRuleId(): string {
  const c = typeof crypto === 'undefined' ? undefined : crypto;
  return typeof c?.randomUUID === 'function' ? c.randomUUID() : `rule-${Date.now()}-${Math.random().toString(36).slice(2)}`;
}

/** A rule added by the button (empty text) or by quick add (the selected text). */
export function newRule(text = '', id: string = newRuleId()): ReplacementRule {
  return { id, enabled: true, kind: 'phrase', trigger: text, replacement: text, flags: 'giu' };
}

export const isBlankRule = (rule: ReplacementRule) => rule.trigger.trim() === '' && rule.replacement.trim() === '';

/** What a save sends: no blank rules, ids trimmed, phrases normalised, breaks forced. */
export function savePayload(rules: ReplacementsSnapshot): ReplacementsSnapshot {
  return {
    enabled: rules.enabled,
    items: rules.items
      .filter((rule) => !isBlankRule(rule))
      .map((rule) => ({
        ...rule,
        id: rule.id.trim(),
        trigger: rule.kind === 'regexp' ? rule.trigger : normalizeTrigger(rule.trigger),
        replacement: rule.kind === 'line' ? '\n' : rule.kind === 'paragraph' ? '\n\n' : rule.replacement
      }))
  };
}

/** Whether validation issues hold back a save of this payload. */
export function blocksSave(payload: ReplacementsSnapshot, issues: readonly ReplacementValidationIssue[]): boolean {
  if (!payload.enabled) return false;
  const enabled = new Set(payload.items.filter((r) => r.enabled).map((r) => r.id));
  return issues.some((issue) => enabled.has(issue.ruleId));
}

export function issueMessage(kind: ReplacementValidationIssue['kind']): string {
  if (kind === 'flags') return 'Допустимые флаги: g, i, m, s, u';
  if (kind === 'replacement') return `Формат замены не поддерживается ${REGEX_ENGINE}`;
  return `Шаблон не поддерживается ${REGEX_ENGINE}`;
}

export function copyRules(rules: ReplacementsSnapshot): ReplacementsSnapshot {
  return { enabled: rules.enabled, items: rules.items.map((rule) => ({ ...rule })) };
}

export type AutoreplaceOperation =
  | 'autoreplace_load'
  | 'autoreplace_validate'
  | 'autoreplace_save'
  | 'autoreplace_reset'
  | 'autoreplace_copy'
  | 'autoreplace_close';

export { SAVE_RECOVERY };

export const AUTOREPLACE_FAILURES: Record<AutoreplaceOperation, Fallback> = {
  autoreplace_load: {
    code: 'autoreplace_load_failed',
    message: 'Не удалось загрузить правила автозамены.',
    recovery: 'Файл правил мог быть временно недоступен или повреждён. Перезапустите Voxmerin и повторите загрузку.'
  },
  autoreplace_validate: {
    code: 'autoreplace_validation_failed',
    message: 'Не удалось проверить правила автозамены.',
    recovery: 'Повторите сохранение.'
  },
  autoreplace_save: {
    code: 'autoreplace_save_failed',
    message: 'Не удалось сохранить правила автозамены.',
    recovery: SAVE_RECOVERY
  },
  autoreplace_reset: {
    code: 'autoreplace_reset_failed',
    message: 'Не удалось восстановить стандартные правила.',
    recovery: 'Voxmerin не удалось записать стандартные правила. Перезапустите приложение и повторите восстановление.'
  },
  autoreplace_copy: {
    code: 'autoreplace_copy_failed',
    message: 'Не удалось скопировать текст замены.',
    recovery: 'Повторите действие.'
  },
  autoreplace_close: {
    code: 'autoreplace_close_failed',
    message: 'Не удалось закрыть окно автозамены.',
    recovery: 'Закройте окно обычной кнопкой.'
  }
};
