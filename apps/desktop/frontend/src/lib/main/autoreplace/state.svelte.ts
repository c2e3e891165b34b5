// The Autoreplacement section's state: the rules being edited, saved by
// themselves after the native side has validated them, under the import
// generation they were loaded with; quick add and the drop of blank rules.
import type { AppError } from '$lib/errors/app-error';
import type {
  QuickAddReplacementRequest,
  ReplacementKind,
  ReplacementRule,
  ReplacementValidationIssue,
  ReplacementsSnapshot
} from '$lib/ipc/contract';
import { Autosave, TYPING_SAVE_DELAY_MS } from '../autosave';
import type { DesktopApi } from '../desktop-api';
import { sectionError } from '../live-store';
import { isReorder } from '../reorder';
import {
  AUTOREPLACE_FAILURES,
  SAVE_RECOVERY,
  blocksSave,
  copyRules,
  isBlankRule,
  newRule,
  savePayload,
  withKind,
  type AutoreplaceOperation
} from './model';

const failure = (value: unknown, operation: AutoreplaceOperation) =>
  sectionError(value, operation, AUTOREPLACE_FAILURES[operation]);

type IssueKind = ReplacementValidationIssue['kind'];

export class AutoreplaceState {
  rules = $state<ReplacementsSnapshot | null>(null);
  importGeneration = $state<number | null>(null);
  loading = $state(true);
  saving = $state(false);
  resetting = $state(false);
  dirty = $state(false);
  error = $state.raw<AppError | null>(null);
  /** An unexpected save failure left edits unsaved: the error dialog saves again. */
  retry = $state(false);
  issues = $state<Record<string, IssueKind>>({});

  #api: DesktopApi;
  #autosave: Autosave;
  #edits = 0;
  #loadAttempt = 0;
  #validationAttempt = 0;
  #minimumGeneration = 0;
  #savedIds = new Set<string>();
  #lastQuickAdd: string | null = null;
  #scheduledBeforeDrag = false;

  constructor(api: DesktopApi, still: boolean) {
    this.#api = api;
    this.#autosave = new Autosave({ disabled: still, saving: () => this.saving, fire: () => void this.save() });
  }

  dispose(): void {
    this.#autosave.cancel();
    this.#loadAttempt += 1;
    this.#validationAttempt += 1;
  }

  // ---- loading and validation --------------------------------------------------------------

  #take(rules: ReplacementsSnapshot, generation: number): void {
    this.rules = copyRules(rules);
    this.#savedIds = new Set(rules.items.map((r) => r.id));
    this.importGeneration = generation;
    this.#edits = 0;
    this.dirty = false;
  }

  async load(minimumGeneration = 0): Promise<void> {
    this.#validationAttempt += 1;
    this.#autosave.cancel();
    this.#autosave.wished = false;
    this.#minimumGeneration = Math.max(this.#minimumGeneration, minimumGeneration);
    const attempt = ++this.#loadAttempt;
    this.loading = true;
    this.error = null;
    this.retry = false;
    try {
      const result = await this.#api.getReplacements();
      if (attempt !== this.#loadAttempt || result.importGeneration < this.#minimumGeneration) return;
      this.#take(result.replacements, result.importGeneration);
      await this.#validate(result.replacements, attempt, result.importGeneration);
    } catch (value) {
      if (attempt !== this.#loadAttempt) return;
      this.rules = null;
      this.error = failure(value, 'autoreplace_load');
    } finally {
      if (attempt === this.#loadAttempt) this.loading = false;
    }
  }

  /** Asks the native side about the rules; null when a newer validation, load or import came meanwhile. */
  async #validate(
    snapshot: ReplacementsSnapshot,
    loadAttempt: number,
    generation: number
  ): Promise<ReplacementValidationIssue[] | null> {
    const attempt = ++this.#validationAttempt;
    const current = () =>
      attempt === this.#validationAttempt && loadAttempt === this.#loadAttempt && generation === this.importGeneration;
    let issues: ReplacementValidationIssue[];
    try {
      issues = await this.#api.validateReplacements(snapshot);
    } catch (value) {
      if (current()) throw value;
      return null;
    }
    if (!current()) return null;
    this.issues = Object.fromEntries(issues.map((issue) => [issue.ruleId, issue.kind]));
    return issues;
  }

  // ---- saving ---------------------------------------------------------------------------------

  async save(): Promise<void> {
    const rules = this.rules;
    const generation = this.importGeneration;
    if (!rules || generation === null || this.saving || this.resetting) return;
    this.#autosave.cancel();
    const edits = this.#edits;
    const payload = savePayload(rules);
    let issues: ReplacementValidationIssue[] | null;
    try {
      issues = await this.#validate(payload, this.#loadAttempt, generation);
    } catch (value) {
      this.error = failure(value, 'autoreplace_validate');
      return;
    }
    if (!issues || blocksSave(payload, issues)) return;
    this.saving = true;
    this.#autosave.wished = false;
    let again = false;
    try {
      const result = await this.#api.saveReplacements(payload, generation);
      if (result.importGeneration < this.#minimumGeneration) {
        void this.load(this.#minimumGeneration);
        return;
      }
      this.importGeneration = result.importGeneration;
      this.#savedIds = new Set(result.replacements.items.map((r) => r.id));
      this.error = null;
      this.retry = false;
      if (this.#edits === edits && !this.#autosave.wished) {
        this.rules = copyRules(result.replacements);
        this.dirty = false;
      } else {
        again = this.dirty;
      }
    } catch (value) {
      const error = failure(value, 'autoreplace_save');
      if (error.kind === 'unexpected' && this.dirty && this.rules) {
        this.retry = true;
        this.error = { ...error, recovery: SAVE_RECOVERY };
      } else {
        this.error = error;
      }
      again = this.#autosave.wished && this.dirty;
    } finally {
      this.saving = false;
    }
    if (again) void this.save();
  }

  async reset(): Promise<void> {
    const generation = this.importGeneration;
    if (generation === null || this.saving || this.resetting) return;
    this.#autosave.cancel();
    this.#validationAttempt += 1;
    this.resetting = true;
    this.error = null;
    this.retry = false;
    try {
      const result = await this.#api.resetReplacements(generation);
      if (result.importGeneration < this.#minimumGeneration) {
        void this.load(this.#minimumGeneration);
        return;
      }
      this.#take(result.replacements, result.importGeneration);
      await this.#validate(result.replacements, this.#loadAttempt, result.importGeneration);
    } catch (value) {
      this.error = failure(value, 'autoreplace_reset');
    } finally {
      this.resetting = false;
    }
  }

  // ---- edits ---------------------------------------------------------------------------------

  /** Every change of a rule or of the list: a new validation decides, a save is scheduled. */
  markEdit(ruleId: string | null, delay: number): void {
    this.#validationAttempt += 1;
    if (ruleId !== null && ruleId in this.issues) {
      const { [ruleId]: _dropped, ...rest } = this.issues;
      this.issues = rest;
    }
    this.#edits += 1;
    this.dirty = true;
    this.error = null;
    this.retry = false;
    this.#autosave.schedule(delay);
  }

  #rule(id: string): ReplacementRule | undefined {
    return this.rules?.items.find((r) => r.id === id);
  }

  setModuleEnabled(enabled: boolean): void {
    if (!this.rules) return;
    this.rules.enabled = enabled;
    this.markEdit(null, 0);
  }

  setRuleEnabled(id: string, enabled: boolean): void {
    const rule = this.#rule(id);
    if (!rule) return;
    rule.enabled = enabled;
    this.markEdit(id, 0);
  }

  /** Typing in one of a rule's fields. */
  updateField(id: string, field: 'trigger' | 'replacement' | 'flags', value: string): void {
    const rule = this.#rule(id);
    if (!rule) return;
    rule[field] = value;
    this.markEdit(id, TYPING_SAVE_DELAY_MS);
  }

  changeKind(id: string, kind: ReplacementKind): void {
    const items = this.rules?.items;
    const index = items?.findIndex((r) => r.id === id) ?? -1;
    if (!items || index < 0 || items[index].kind === kind) return;
    items[index] = withKind(items[index], kind);
    this.markEdit(id, TYPING_SAVE_DELAY_MS);
  }

  setPunctuation(id: string, value: string): void {
    const rule = this.#rule(id);
    if (!rule) return;
    rule.replacement = value;
    this.markEdit(id, TYPING_SAVE_DELAY_MS);
  }

  move(id: string, delta: number): boolean {
    const items = this.rules?.items;
    if (!items || this.saving || this.resetting) return false;
    const from = items.findIndex((r) => r.id === id);
    const to = Math.max(0, Math.min(items.length - 1, from + delta));
    if (from < 0 || to === from) return false;
    const [moved] = items.splice(from, 1);
    items.splice(to, 0, moved);
    this.markEdit(null, 0);
    return true;
  }

  reorder(order: readonly string[]): boolean {
    const rules = this.rules;
    if (
      !rules ||
      !isReorder(
        rules.items.map((r) => r.id),
        order
      )
    )
      return false;
    const byId = new Map(rules.items.map((r) => [r.id, r]));
    rules.items = order.map((id) => byId.get(id) as ReplacementRule);
    this.markEdit(null, 0);
    return true;
  }

  dragStarted(): void {
    this.#scheduledBeforeDrag = this.#autosave.scheduled;
    this.#autosave.cancel();
  }

  dragEnded(order: readonly string[] | null): void {
    const changed = order !== null && this.reorder(order);
    if (!changed && this.#scheduledBeforeDrag) this.#autosave.schedule(0);
    this.#scheduledBeforeDrag = false;
  }

  #remove(id: string): void {
    if (this.rules) this.rules.items = this.rules.items.filter((r) => r.id !== id);
  }

  /** "remove" when the rule went at once (an untouched rule), "ask" when the user must confirm. */
  delete(id: string): 'removed' | 'ask' {
    const rule = this.#rule(id);
    if (!rule) return 'removed';
    if (rule.trigger !== rule.replacement) return 'ask';
    this.#remove(id);
    if (this.#savedIds.has(id) || rule.trigger.trim() !== '') this.markEdit(null, 0);
    return 'removed';
  }

  confirmDelete(id: string): void {
    this.#remove(id);
    this.markEdit(null, 0);
  }

  /** A new rule at the top; one with a text is saved at once. */
  add(text = ''): string | null {
    if (!this.rules) return null;
    const rule = newRule(text);
    this.rules.items.unshift(rule);
    if (text !== '') this.markEdit(rule.id, 0);
    return rule.id;
  }

  /** Before the window closes: blank rules go, and the removal of saved ones is saved. */
  discardBlankRules(): void {
    if (!this.rules) return;
    const blank = this.rules.items.filter(isBlankRule);
    if (blank.length === 0) return;
    this.rules.items = this.rules.items.filter((r) => !isBlankRule(r));
    if (blank.some((r) => this.#savedIds.has(r.id))) this.markEdit(null, 0);
  }

  /** Takes a quick-add request once; the id of the new rule, or null when it must wait or was handled. */
  quickAdd(request: QuickAddReplacementRequest | null, importInProgress: boolean): string | null {
    if (!request || this.loading || this.resetting || importInProgress || !this.rules) return null;
    if (request.id === this.#lastQuickAdd) return null;
    this.#lastQuickAdd = request.id;
    return this.add(request.text);
  }

  /** Before a reload after a profile import. */
  refreshAfterImport(generation: number): Promise<void> {
    this.retry = false;
    return this.load(generation);
  }
}
