// The state and behaviour of the main window's frame: initialisation and the
// start-up error, navigation and settings focus, the action error banner,
// the queue of error details, the legacy folder prompt, the quick-add hand-off,
// the dictation hint, dropped files and the hand-over of profile imports.
import { SvelteSet } from 'svelte/reactivity';
import { normalizeError, type AppError } from '$lib/errors/app-error';
import { hasErrorDetails } from '$lib/errors/details';
import type { ErrorDetailsEntry, QuickAddReplacementRequest, SectionId } from '$lib/ipc/contract';
import type { DragDropEvent } from '$lib/ipc/window';
import type { Analytics } from '../analytics';
import type { DesktopApi } from '../desktop-api';
import type { MainEventSource, Unsubscribe } from '../events';
import { sectionInfo, sectionRequestAction } from '../sections';

export const INITIALIZE_FALLBACK = {
  code: 'desktop_initialize_failed',
  message: 'Не удалось подготовить приложение.',
  recovery:
    'Фоновая часть Voxmerin или один из компонентов Windows не ответили. Перезапустите приложение; если ошибка повторится, откройте раздел помощи.'
};

export const ACTION_FALLBACK = {
  code: 'desktop_action_failed',
  message: 'Не удалось выполнить действие.',
  recovery:
    'Причину определить не удалось. Возможен временный сбой Voxmerin или Windows. Повторите действие; если ошибка останется, перезапустите приложение.'
};

/** What sections hand back to the frame once mounted. */
export interface SectionApis {
  history?: { refreshAfterImport(generation: number): Promise<void> | void };
  commands?: { refreshAfterImport(generation: number): Promise<void> | void };
  autoreplace?: { refreshAfterImport(generation: number): Promise<void> | void; discardBlankRules(): void };
  files?: { addFiles(paths: string[]): Promise<void> | void };
}

export interface ErrorDetailsTransport {
  subscribe(handler: (items: ErrorDetailsEntry[]) => Promise<void>): Promise<Unsubscribe>;
  acknowledge(id: number): Promise<void>;
}

export interface FrameDependencies {
  api: DesktopApi;
  events: MainEventSource;
  inShell: boolean;
  eventFixture: boolean;
  initialSection: SectionId;
  errorDetails: ErrorDetailsTransport;
  /** Whether the page is visible and has the keyboard focus. */
  pageFocused: () => boolean | Promise<boolean>;
  /** Resolves after the next render. */
  tick: () => Promise<void>;
  analytics?: Analytics | null;
}

export class MainFrame {
  active = $state<SectionId>('overview');
  visited = new SvelteSet<SectionId>();
  elevated = $state(false);
  preview = $state(false);

  initBusy = $state(false);
  startupError = $state.raw<AppError | null>(null);
  startupDialogOpen = $state(false);
  #helpAfterStartup = false;
  #initGeneration = 0;

  actionError = $state.raw<AppError | null>(null);
  actionTarget = $state<string | null>(null);

  detailsQueue = $state.raw<ErrorDetailsEntry[]>([]);
  detailsOpen = $state(false);

  legacyPath = $state<string | null>(null);
  legacyOpen = $state(false);
  legacyAnswering = $state(false);
  #legacyAnswered = false;

  hintOpen = $state(false);
  hintText = $state('');
  #recognitionCounter = 0;

  quickAddRequest = $state.raw<QuickAddReplacementRequest | null>(null);
  #quickAddFetching = false;
  #quickAddAgain = false;
  #quickAddAcknowledged: string | null = null;

  importInProgress = $state(false);
  #importGeneration = 0;

  settingsFocusTarget = $state<string | null>(null);
  settingsFocusToken = $state(0);

  dragging = $state(false);
  sections: SectionApis = {};
  disposed = false;
  #undo: Unsubscribe[] = [];

  readonly deps: FrameDependencies;

  constructor(deps: FrameDependencies) {
    this.deps = deps;
    this.active = deps.initialSection;
    if (sectionInfo(deps.initialSection).lazy) this.visited.add(deps.initialSection);
  }

  get detailsHead(): ErrorDetailsEntry | null {
    return this.detailsQueue[0] ?? null;
  }

  // ---- initialisation ---------------------------------------------------------

  async initialize(): Promise<void> {
    const generation = ++this.#initGeneration;
    this.initBusy = true;
    try {
      const elevated = await this.deps.api.initialize();
      const preview = await this.deps.api.getPreviewUpdatesEnabled();
      if (generation !== this.#initGeneration) return;
      this.elevated = elevated === true;
      this.preview = preview === true;
      this.initBusy = false;
      this.startupDialogOpen = false;
    } catch (failure) {
      if (generation !== this.#initGeneration) return;
      this.initBusy = false;
      this.startupError = normalizeError(failure, { surface: 'desktop', operation: 'initialize' }, INITIALIZE_FALLBACK);
      this.startupDialogOpen = true;
      this.hintOpen = false;
    }
  }

  /** "Открыть помощь" in the start-up dialog. */
  startupShowHelp(): void {
    this.#helpAfterStartup = true;
    this.startupDialogOpen = false;
  }

  /** The start-up dialog has closed (after its animation). */
  startupDialogClosed(): void {
    if (this.startupDialogOpen) return;
    this.startupError = null;
    if (this.#helpAfterStartup) {
      this.#helpAfterStartup = false;
      this.select('help');
    }
  }

  // ---- navigation -----------------------------------------------------------------

  select(section: SectionId): void {
    if (sectionInfo(section).lazy) this.visited.add(section);
    if (section !== this.active) this.deps.analytics?.hit(section);
    this.active = section;
  }

  focusSettings(target: string): void {
    this.select('settings');
    this.settingsFocusTarget = target;
    this.settingsFocusToken += 1;
  }

  onSectionRequested(payload: unknown): void {
    const action = sectionRequestAction(payload);
    if (action.kind === 'focus-settings') this.focusSettings(action.target);
    else if (action.kind === 'select') this.select(action.section);
  }

  isMounted(section: SectionId): boolean {
    return !sectionInfo(section).lazy || this.visited.has(section);
  }

  // ---- action errors and system targets ---------------------------------------------

  reportActionError(failure: unknown, operation: string, target: string | null = null): AppError {
    const error = normalizeError(failure, { surface: 'desktop', operation }, ACTION_FALLBACK);
    this.actionError = error;
    this.actionTarget = target;
    return error;
  }

  clearActionError(): void {
    this.actionError = null;
    this.actionTarget = null;
  }

  async openSystemTarget(target: string): Promise<void> {
    this.clearActionError();
    try {
      await this.deps.api.openSystemTarget(target);
    } catch (failure) {
      this.reportActionError(failure, `open_${target}`, target);
    }
  }

  // ---- error details queue -------------------------------------------------------------

  async deliverErrorDetails(items: ErrorDetailsEntry[]): Promise<void> {
    if (this.disposed) throw new Error('Error details host is closed');
    const head = this.detailsHead;
    if (this.deps.inShell) {
      this.detailsQueue = head ? [head, ...items.filter((i) => i.id !== head.id)] : [...items];
    } else {
      const known = new Set(this.detailsQueue.map((i) => i.id));
      this.detailsQueue = [...this.detailsQueue, ...items.filter((i) => !known.has(i.id))];
    }
    if (head) {
      if (this.detailsOpen) await this.#acknowledge(head.id);
      return;
    }
    await this.#showNextDetails();
  }

  async #acknowledge(id: number): Promise<void> {
    try {
      await this.deps.errorDetails.acknowledge(id);
    } catch {
      // a failed acknowledgement only means the item comes again
    }
  }

  async #showNextDetails(): Promise<void> {
    for (;;) {
      const head = this.detailsHead;
      if (!head || this.disposed) return;
      if (hasErrorDetails(head.error, head.details?.httpStatus ?? null, head.details?.responseText ?? null)) break;
      this.detailsQueue = this.detailsQueue.slice(1);
      void this.#acknowledge(head.id);
    }
    const shown = this.detailsHead as ErrorDetailsEntry;
    this.detailsOpen = true;
    await this.deps.tick();
    await this.#acknowledge(shown.id);
  }

  /** The details dialog has closed: the next item follows. */
  detailsClosed(): void {
    this.detailsOpen = false;
    this.detailsQueue = this.detailsQueue.slice(1);
    void this.#showNextDetails();
  }

  // ---- legacy folder prompt ------------------------------------------------------------

  async askLegacyFolder(): Promise<void> {
    if (this.#legacyAnswered || this.disposed) return;
    try {
      const path = await this.deps.api.getLegacyFolderPrompt();
      if (this.disposed || this.#legacyAnswered) return;
      if (typeof path === 'string' && path !== '') {
        this.legacyPath = path;
        this.legacyOpen = true;
      }
    } catch (failure) {
      if (!this.disposed) this.reportActionError(failure, 'legacy_folder_detection');
    }
  }

  async answerLegacyFolder(confirmed: boolean): Promise<void> {
    if (this.#legacyAnswered) return;
    this.#legacyAnswered = true;
    this.legacyAnswering = true;
    try {
      await this.deps.api.respondLegacyFolderPrompt(confirmed);
    } catch (failure) {
      if (!this.disposed) this.reportActionError(failure, 'legacy_folder_response');
    } finally {
      this.legacyAnswering = false;
      this.legacyOpen = false;
    }
  }

  /** The prompt waits for initialisation and for every other dialog of the frame. */
  legacyVisible(updateDialogOpen: boolean): boolean {
    return (
      this.legacyOpen && !this.initBusy && !this.startupDialogOpen && !updateDialogOpen && !this.detailsOpen && !this.hintOpen
    );
  }

  // ---- quick-add replacement hand-off ------------------------------------------------

  async fetchQuickAdd(): Promise<void> {
    if (this.#quickAddFetching) {
      this.#quickAddAgain = true;
      return;
    }
    this.#quickAddFetching = true;
    try {
      const request = await this.deps.api.getQuickAddReplacementRequest();
      if (request && !this.disposed) {
        if (request.id === this.#quickAddAcknowledged) {
          await this.#acknowledgeQuickAdd(request.id);
        } else {
          this.select('autoreplace');
          this.quickAddRequest = request;
        }
      }
    } catch (failure) {
      if (!this.disposed) this.reportActionError(failure, 'quick_add_replacement_request');
    } finally {
      this.#quickAddFetching = false;
      if (this.#quickAddAgain && !this.disposed) {
        this.#quickAddAgain = false;
        void this.fetchQuickAdd();
      }
    }
  }

  async #acknowledgeQuickAdd(id: string): Promise<void> {
    try {
      await this.deps.api.acknowledgeQuickAddReplacementRequest(id);
    } catch (failure) {
      if (!this.disposed) this.reportActionError(failure, 'quick_add_replacement_acknowledge');
    }
  }

  /** The Autoreplacement section has taken the request. */
  async quickAddAccepted(id: string): Promise<void> {
    this.#quickAddAcknowledged = id;
    await this.#acknowledgeQuickAdd(id);
    if (this.quickAddRequest?.id === id) this.quickAddRequest = null;
  }

  // ---- dictation hint -----------------------------------------------------------------

  async onRecognitionCompleted(payload: unknown): Promise<void> {
    this.deps.analytics?.goal('recognition_completed');
    const mine = ++this.#recognitionCounter;
    try {
      const text = typeof (payload as { text?: unknown })?.text === 'string' ? (payload as { text: string }).text : '';
      if (text.trim() === '' || !sectionInfo(this.active).hintAllowed) return;
      if (!(await this.deps.pageFocused())) return;
      if (mine !== this.#recognitionCounter || this.disposed) return;
      if (!sectionInfo(this.active).hintAllowed) return;
      this.hintText = text;
      if (!this.startupDialogOpen) this.hintOpen = true;
    } catch (failure) {
      normalizeError(failure, { surface: 'desktop', operation: 'recognition_foreground_check' });
    }
  }

  hintSelect(section: SectionId): void {
    this.hintOpen = false;
    this.select(section);
  }

  // ---- dropped files -----------------------------------------------------------------

  onDragDrop(event: DragDropEvent): void {
    if (event.type === 'over') this.dragging = true;
    else if (event.type === 'leave') this.dragging = false;
    else if (event.type === 'drop') {
      this.dragging = false;
      this.select('files');
      const files = this.sections.files;
      if (!files) {
        this.reportActionError(new Error('Files section is unavailable'), 'add_dropped_files');
        return;
      }
      Promise.resolve(files.addFiles(event.paths)).catch((failure) => this.reportActionError(failure, 'add_dropped_files'));
    }
  }

  // ---- profile import and window close -----------------------------------------------

  profileImporting(busy: boolean): void {
    this.importInProgress = busy;
  }

  async profileImported(generation: number): Promise<void> {
    this.#importGeneration = Math.max(this.#importGeneration, generation);
    const highest = this.#importGeneration;
    const { history, commands, autoreplace } = this.sections;
    await Promise.all(
      [history, commands, autoreplace].map((s) => (s ? Promise.resolve(s.refreshAfterImport(highest)) : undefined))
    );
  }

  beforeClose(): void {
    if (this.visited.has('autoreplace')) this.sections.autoreplace?.discardBlankRules();
  }

  // ---- mount -----------------------------------------------------------------------------

  /** Subscribes the frame's own events; returns the undo of all of them. */
  async mountSubscriptions(extra: {
    onUpdateDialogRequested: (version: string) => void;
    shellWindow: {
      onCloseRequested(handler: () => void): Promise<Unsubscribe>;
      onDragDrop(handler: (event: DragDropEvent) => void): Promise<Unsubscribe>;
    } | null;
  }): Promise<void> {
    const { events, inShell, eventFixture, analytics } = this.deps;
    const keep = (undo: Unsubscribe) => {
      if (this.disposed) undo();
      else this.#undo.push(undo);
    };
    const attempt = async (operation: string, subscribe: () => Promise<Unsubscribe>): Promise<boolean> => {
      try {
        keep(await subscribe());
        return true;
      } catch (failure) {
        if (!this.disposed) this.reportActionError(failure, operation);
        return false;
      }
    };

    if (analytics?.started) {
      events
        .subscribe('fileBatchCompleted', (p) =>
          analytics.goal('file_transcription_batch_completed', {
            completed_count: p?.completedCount,
            failed_count: p?.failedCount
          })
        )
        .then(keep, () => {});
    }
    if (inShell || eventFixture) {
      this.deps.errorDetails.subscribe((items) => this.deliverErrorDetails(items)).then(keep, () => {});
    }
    void attempt('update_dialog_subscription', () =>
      events.subscribe('updateDialogRequested', (p) => {
        if (typeof p?.version === 'string') extra.onUpdateDialogRequested(p.version);
      })
    );
    void attempt('section_request_subscription', () => events.subscribe('sectionRequested', (p) => this.onSectionRequested(p)));
    void this.initialize();
    void attempt('legacy_folder_subscription', () =>
      events.subscribe('legacyFolderReady', () => void this.askLegacyFolder())
    ).then((ok) => {
      if (ok) void this.askLegacyFolder();
    });
    void attempt('quick_add_replacement_subscription', () =>
      events.subscribe('quickAddReplacementRequested', () => void this.fetchQuickAdd())
    ).then((ok) => {
      if (ok) void this.fetchQuickAdd();
    });
    if (inShell || eventFixture) {
      void attempt('recognition_subscription', () =>
        events.subscribe('recognitionCompleted', (p) => void this.onRecognitionCompleted(p))
      );
    }
    if (inShell && extra.shellWindow) {
      const shellWindow = extra.shellWindow;
      void attempt('window_close_subscription', () => shellWindow.onCloseRequested(() => this.beforeClose()));
      void attempt('files_drop_subscription', () => shellWindow.onDragDrop((e) => this.onDragDrop(e)));
    }
  }

  dispose(): void {
    this.disposed = true;
    this.#initGeneration += 1;
    this.#recognitionCounter += 1;
    for (const undo of this.#undo.splice(0)) undo();
  }
}
