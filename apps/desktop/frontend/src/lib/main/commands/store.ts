// The Commands section's store: the voice commands and AI settings being
// edited, the copy the native side confirmed, and the saves guarded by the
// import generation they were loaded with.
import { expectedError, type AppError } from '$lib/errors/app-error';
import type { AiCommandSettings, CommandKind, CommandsResult, CommandsSnapshot, VoiceCommand } from '$lib/ipc/contract';
import type { DesktopApi } from '../desktop-api';
import { LiveStore, sectionError } from '../live-store';
import { DEFAULT_AI_INSTRUCTION, DEFAULT_AI_SYSTEM_INSTRUCTION } from '../records';
import { isReorder } from '../reorder';
import {
  COMMANDS_FAILURES,
  COMMANDS_INVALID,
  SAVE_RECOVERY,
  appliedAi,
  commandIdErrors,
  copyCommands,
  newCommand,
  serialized,
  validateAi,
  type AiErrors,
  type CommandsOperation
} from './model';

export type CommandTest =
  | { status: 'running'; message: string }
  | { status: 'success'; message: string }
  | { status: 'error'; message: string; error: AppError };

export type AiTest =
  | { status: 'running' }
  | { status: 'success'; message: string }
  | { status: 'error'; error: AppError; httpStatus: number | null; raw: string | null };

export interface CommandsState {
  snapshot: CommandsSnapshot | null;
  savedSnapshot: CommandsSnapshot | null;
  importGeneration: number | null;
  loading: boolean;
  saving: boolean;
  resetting: boolean;
  pickingId: string | null;
  dirty: boolean;
  error: AppError | null;
  commandErrors: Record<string, string>;
  tests: Record<string, CommandTest>;
  aiDraft: AiCommandSettings | null;
  aiDraftDirty: boolean;
  aiErrors: AiErrors;
  aiTest: AiTest | null;
}

const INITIAL: CommandsState = {
  snapshot: null,
  savedSnapshot: null,
  importGeneration: null,
  loading: true,
  saving: false,
  resetting: false,
  pickingId: null,
  dirty: false,
  error: null,
  commandErrors: {},
  tests: {},
  aiDraft: null,
  aiDraftDirty: false,
  aiErrors: {},
  aiTest: null
};

export type SaveOutcome = 'saved' | 'invalid' | 'failed';

const failure = (value: unknown, operation: CommandsOperation) => sectionError(value, operation, COMMANDS_FAILURES[operation]);

const without = <T>(record: Record<string, T>, key: string): Record<string, T> => {
  const { [key]: _dropped, ...rest } = record;
  return rest;
};

export class CommandsStore extends LiveStore<CommandsState, never> {
  #api: DesktopApi;
  #minimumGeneration = 0;
  #aiAttempt = 0;

  constructor(api: DesktopApi) {
    super(INITIAL, null, 'commands_load', COMMANDS_FAILURES.commands_load);
    this.#api = api;
  }

  protected onEvent(): void {}

  // ---- accepting answers ------------------------------------------------------------

  /** Takes a reply as the edited and the confirmed snapshot; false when it is older than an import. */
  #replace(result: CommandsResult, keepDraft: boolean): boolean {
    if (result.importGeneration < this.#minimumGeneration) return false;
    const draft = keepDraft ? this.state.aiDraft : null;
    this.set({
      snapshot: copyCommands(result.commands),
      savedSnapshot: copyCommands(result.commands),
      importGeneration: result.importGeneration,
      dirty: false,
      commandErrors: {},
      tests: {},
      error: null,
      ...(draft
        ? { aiDraftDirty: serialized(draft) !== serialized(result.commands.ai) }
        : { aiDraft: null, aiDraftDirty: false, aiErrors: {}, aiTest: null })
    });
    return true;
  }

  /** A save reply while the user kept editing: only the confirmed copy moves on. */
  #acceptSaved(result: CommandsResult): boolean {
    if (result.importGeneration < this.#minimumGeneration) return false;
    const { snapshot } = this.state;
    if (!snapshot) return this.#replace(result, true);
    this.set({
      savedSnapshot: copyCommands(result.commands),
      importGeneration: result.importGeneration,
      dirty: serialized(snapshot) !== serialized(result.commands),
      commandErrors: {},
      error: null
    });
    return true;
  }

  async refresh(minimumGeneration = 0): Promise<void> {
    this.#minimumGeneration = Math.max(this.#minimumGeneration, minimumGeneration);
    const attempt = ++this.loadAttempt;
    this.set({ loading: true, error: null });
    let result: CommandsResult;
    try {
      result = await this.#api.getCommands();
    } catch (value) {
      if (attempt === this.loadAttempt) this.set({ loading: false, error: failure(value, 'commands_load') });
      return;
    }
    if (attempt !== this.loadAttempt) return;
    this.#replace(result, true);
    this.set({ loading: false });
  }

  // ---- edits ------------------------------------------------------------------------------

  #edit(snapshot: CommandsSnapshot, commandId?: string): void {
    const { savedSnapshot, commandErrors, tests } = this.state;
    this.set({
      snapshot,
      dirty: serialized(snapshot) !== serialized(savedSnapshot),
      error: null,
      ...(commandId === undefined ? {} : { commandErrors: without(commandErrors, commandId), tests: without(tests, commandId) })
    });
  }

  #copy(): CommandsSnapshot | null {
    return this.state.snapshot ? copyCommands(this.state.snapshot) : null;
  }

  setEnabled(enabled: boolean): void {
    const next = this.#copy();
    if (!next) return;
    next.enabled = enabled;
    this.#edit(next);
  }

  setCommandEnabled(id: string, enabled: boolean): void {
    this.updateCommand(id, { enabled });
  }

  updateCommand(id: string, patch: Partial<VoiceCommand>): void {
    const next = this.#copy();
    const index = next?.items.findIndex((item) => item.id === id) ?? -1;
    if (!next || index < 0) return;
    const item = { ...next.items[index], ...patch };
    if (item.kind !== 'shell') item.workingDirectory = null;
    next.items[index] = item;
    this.#edit(next, id);
  }

  /** A new kind from the select starts from that kind's empty action. */
  changeKind(id: string, kind: CommandKind): void {
    const item = this.state.snapshot?.items.find((i) => i.id === id);
    if (!item || item.kind === kind) return;
    this.updateCommand(id, { kind, target: kind === 'keys' ? 'Enter' : '', arguments: '', workingDirectory: null });
  }

  addCommand(command: VoiceCommand = newCommand()): string | null {
    const next = this.#copy();
    if (!next) return null;
    next.items.unshift(command);
    this.#edit(next, command.id);
    return command.id;
  }

  deleteCommand(id: string): void {
    const next = this.#copy();
    if (!next) return;
    next.items = next.items.filter((item) => item.id !== id);
    this.#edit(next, id);
  }

  moveCommand(id: string, delta: number): boolean {
    const next = this.#copy();
    const from = next?.items.findIndex((item) => item.id === id) ?? -1;
    if (!next || from < 0) return false;
    const to = Math.max(0, Math.min(next.items.length - 1, from + delta));
    if (to === from) return false;
    const [moved] = next.items.splice(from, 1);
    next.items.splice(to, 0, moved);
    this.#edit(next);
    return true;
  }

  reorderCommands(order: readonly string[]): boolean {
    const next = this.#copy();
    if (
      !next ||
      !isReorder(
        next.items.map((i) => i.id),
        order
      )
    )
      return false;
    const byId = new Map(next.items.map((item) => [item.id, item]));
    next.items = order.map((id) => byId.get(id) as VoiceCommand);
    this.#edit(next);
    return true;
  }

  // ---- save, reset, pick, test ---------------------------------------------------------

  async save(): Promise<SaveOutcome> {
    const { snapshot, importGeneration, saving } = this.state;
    if (!snapshot || importGeneration === null || saving) return 'failed';
    const offences = commandIdErrors(snapshot.items);
    if (Object.keys(offences).length > 0) {
      this.set({ commandErrors: offences, aiErrors: {}, error: expectedError(COMMANDS_INVALID) });
      return 'invalid';
    }
    this.set({ saving: true, commandErrors: {}, error: null });
    const sent = copyCommands(snapshot);
    const sentText = serialized(sent);
    try {
      const result = await this.#api.saveCommands(sent, importGeneration);
      const unchanged = serialized(this.state.snapshot) === sentText;
      const accepted = unchanged ? this.#replace(result, true) : this.#acceptSaved(result);
      if (!accepted) {
        void this.refresh(this.#minimumGeneration);
        return 'failed';
      }
      return 'saved';
    } catch (value) {
      const error = failure(value, 'commands_save');
      this.set({ error: error.kind === 'unexpected' ? { ...error, recovery: SAVE_RECOVERY } : error });
      return 'failed';
    } finally {
      this.set({ saving: false });
    }
  }

  async reset(): Promise<boolean> {
    const { importGeneration, resetting, saving } = this.state;
    if (importGeneration === null || resetting || saving) return false;
    this.set({ resetting: true, error: null });
    try {
      const result = await this.#api.resetCommands(importGeneration);
      if (!this.#replace(result, false)) {
        void this.refresh(this.#minimumGeneration);
        return false;
      }
      return true;
    } catch (value) {
      this.set({ error: failure(value, 'commands_reset') });
      return false;
    } finally {
      this.set({ resetting: false });
    }
  }

  /** Opens the path picker of a command; true when a path was taken. */
  async pickTarget(id: string): Promise<boolean> {
    const item = this.state.snapshot?.items.find((i) => i.id === id);
    if (!item || item.kind === 'keys' || this.state.pickingId !== null) return false;
    this.set({ pickingId: id, error: null });
    try {
      const path = await this.#api.pickCommandTarget(item.kind === 'shell' ? 'workingDirectory' : item.kind);
      if (typeof path !== 'string') return false;
      this.updateCommand(id, item.kind === 'shell' ? { workingDirectory: path } : { target: path });
      return true;
    } catch (value) {
      this.set({ error: failure(value, 'commands_pick_target') });
      return false;
    } finally {
      this.set({ pickingId: null });
    }
  }

  async testCommand(id: string): Promise<void> {
    const { snapshot, tests } = this.state;
    const item = snapshot?.items.find((i) => i.id === id);
    if (!item || Object.values(tests).some((t) => t.status === 'running')) return;
    const record = (test: CommandTest) => this.set({ tests: { ...this.state.tests, [id]: test } });
    record({ status: 'running', message: '' });
    try {
      await this.#api.testCommand({ ...item });
      record({ status: 'success', message: 'Команда выполнена.' });
    } catch (value) {
      const error = failure(value, 'commands_test_command');
      record({ status: 'error', message: error.message, error });
    }
  }

  // ---- AI settings ------------------------------------------------------------------------

  setAiEnabled(enabled: boolean): void {
    const next = this.#copy();
    if (!next) return;
    next.ai.enabled = enabled;
    this.#edit(next);
    this.set({ aiErrors: {}, aiTest: null });
  }

  beginAiEdit(): void {
    const ai = this.state.snapshot?.ai;
    if (!ai) return;
    this.#aiAttempt += 1;
    this.set({ aiDraft: { ...ai }, aiDraftDirty: false, aiErrors: {}, aiTest: null });
  }

  updateAiDraft(patch: Partial<AiCommandSettings>): void {
    const { aiDraft, snapshot } = this.state;
    if (!aiDraft) return;
    this.#aiAttempt += 1;
    const draft = { ...aiDraft, ...patch };
    this.set({ aiDraft: draft, aiDraftDirty: serialized(draft) !== serialized(snapshot?.ai), aiErrors: {}, aiTest: null });
  }

  /** Puts the draft into the edited snapshot; false with the field errors shown. */
  applyAiDraft(): boolean {
    const { aiDraft } = this.state;
    const next = this.#copy();
    if (!aiDraft || !next) return false;
    this.#aiAttempt += 1;
    const errors = validateAi(aiDraft, 'save');
    if (Object.keys(errors).length > 0) {
      this.set({ aiErrors: errors });
      return false;
    }
    next.ai = appliedAi(aiDraft);
    this.#edit(next);
    this.set({ aiDraft: { ...next.ai }, aiDraftDirty: false });
    return true;
  }

  discardAiDraft(): void {
    this.#aiAttempt += 1;
    this.set({ aiDraft: null, aiDraftDirty: false, aiErrors: {}, aiTest: null });
  }

  resetAiInstructions(): void {
    this.updateAiDraft({ instruction: DEFAULT_AI_INSTRUCTION, systemInstruction: DEFAULT_AI_SYSTEM_INSTRUCTION });
  }

  async testAi(): Promise<void> {
    const { aiDraft, aiTest } = this.state;
    if (!aiDraft || aiTest?.status === 'running') return;
    const errors = validateAi(aiDraft, 'test');
    if (Object.keys(errors).length > 0) {
      this.set({ aiErrors: errors });
      return;
    }
    const mine = ++this.#aiAttempt;
    this.set({ aiTest: { status: 'running' } });
    let test: AiTest;
    try {
      const result = await this.#api.testAi({ ...aiDraft });
      test =
        result.status === 'ok'
          ? { status: 'success', message: 'Соединение установлено.' }
          : {
              status: 'error',
              error: expectedError({ code: result.code, message: result.title, recovery: result.recovery }),
              httpStatus: result.httpStatus,
              raw: result.raw
            };
    } catch (value) {
      test = { status: 'error', error: failure(value, 'commands_test_ai'), httpStatus: null, raw: null };
    }
    if (mine === this.#aiAttempt) this.set({ aiTest: test });
  }

  /** Shown states for the visual review of the fixture. */
  showFixtureState(patch: Partial<CommandsState>): void {
    this.set(patch);
  }
}
