// The Audio and video section's store: the native file queue followed by its
// revision, the selected file and the draft of its corrected text, and the
// queue operations, one at a time (adds wait their turn behind each other).
import type { AppError } from '$lib/errors/app-error';
import type { TranscriptExportFormat, FileTranscriptionItem, FilesSnapshot } from '$lib/ipc/contract';
import type { DesktopApi } from '../desktop-api';
import { LiveStore, pageClipboard, sectionError, type ClipboardWriter, type EventSubscription } from '../live-store';
import { FILES_FAILURES, isSupportedFile, taskKey, unsupportedWarning, type FilesOperation } from './model';

export type FilesPending =
  | { kind: 'add' }
  | { kind: 'cancel'; id: string }
  | { kind: 'retry'; id: string }
  | { kind: 'clear' }
  | { kind: 'save'; id: string }
  | { kind: 'export'; id: string; format: TranscriptExportFormat };

export interface FilesState {
  snapshot: FilesSnapshot | null;
  loading: boolean;
  error: AppError | null;
  pending: FilesPending | null;
  selectedId: string;
  draftText: string;
  draftDirty: boolean;
  copied: boolean;
}

const INITIAL: FilesState = {
  snapshot: null,
  loading: true,
  error: null,
  pending: null,
  selectedId: '',
  draftText: '',
  draftDirty: false,
  copied: false
};

const failure = (value: unknown, operation: FilesOperation) => sectionError(value, operation, FILES_FAILURES[operation]);

export class FilesStore extends LiveStore<FilesState, FilesSnapshot> {
  #api: DesktopApi;
  #clipboard: ClipboardWriter;
  #batchWarning: AppError | null = null;
  #draftKey = '';
  #addChain: Promise<void> = Promise.resolve();
  #waiters: (() => void)[] = [];

  constructor(api: DesktopApi, subscription: EventSubscription<FilesSnapshot>, clipboard: ClipboardWriter = pageClipboard()) {
    super(INITIAL, subscription, 'files_subscription', FILES_FAILURES.files_subscription);
    this.#api = api;
    this.#clipboard = clipboard;
  }

  get selected(): FileTranscriptionItem | undefined {
    return this.state.snapshot?.items.find((i) => i.id === this.state.selectedId);
  }

  #passive(): AppError | null {
    return this.#batchWarning ?? this.subscriptionError;
  }

  #clearBatchWarning(): void {
    if (!this.#batchWarning) return;
    this.#batchWarning = null;
    if (this.state.error && this.state.error.code === 'files_unsupported_format') this.set({ error: this.subscriptionError });
  }

  // ---- snapshots --------------------------------------------------------------------------

  #apply(snapshot: FilesSnapshot): void {
    const held = this.state.snapshot;
    if (held && snapshot.revision <= held.revision) return;
    const keep = snapshot.items.some((i) => i.id === this.state.selectedId);
    const selectedId = keep ? this.state.selectedId : (snapshot.items[0]?.id ?? '');
    const item = snapshot.items.find((i) => i.id === selectedId);
    const key = taskKey(item);
    const draft = key !== this.#draftKey || !this.state.draftDirty ? { draftText: item?.text ?? '', draftDirty: false } : {};
    this.#draftKey = key;
    this.set({ snapshot, selectedId, ...draft, copied: selectedId === this.state.selectedId && this.state.copied });
  }

  async refresh(): Promise<void> {
    const attempt = ++this.loadAttempt;
    this.set({ loading: true, error: this.#passive() });
    try {
      const snapshot = await this.#api.getFiles();
      if (attempt !== this.loadAttempt) return;
      this.#apply(snapshot);
      this.set({ loading: false, error: this.#passive() });
    } catch (value) {
      if (attempt === this.loadAttempt) this.set({ loading: false, error: failure(value, 'files_load') });
    }
  }

  protected onEvent(payload: FilesSnapshot): void {
    const before = this.state.snapshot;
    this.#apply(payload);
    if (this.state.snapshot !== before) this.set({ loading: false, error: this.#passive() });
  }

  // ---- operations ---------------------------------------------------------------------------

  #setPending(pending: FilesPending | null): void {
    this.set({ pending });
    if (pending === null) for (const release of this.#waiters.splice(0)) release();
  }

  #idle(): Promise<void> {
    return this.state.pending === null ? Promise.resolve() : new Promise((resolve) => this.#waiters.push(resolve));
  }

  async #operation(pending: FilesPending, operation: FilesOperation, call: () => Promise<FilesSnapshot>): Promise<boolean> {
    this.#clearBatchWarning();
    if (this.state.pending) return false;
    this.set({ error: this.subscriptionError });
    this.#setPending(pending);
    try {
      this.#apply(await call());
      return true;
    } catch (value) {
      this.set({ error: failure(value, operation) });
      return false;
    } finally {
      this.#setPending(null);
    }
  }

  cancel(id: string): Promise<boolean> {
    return this.#operation({ kind: 'cancel', id }, 'files_cancel', () => this.#api.cancelFile(id));
  }

  retry(id: string): Promise<boolean> {
    return this.#operation({ kind: 'retry', id }, 'files_retry', () => this.#api.retryFile(id));
  }

  clear(): Promise<boolean> {
    return this.#operation({ kind: 'clear' }, 'files_clear', () => this.#api.clearFiles());
  }

  /** Adds the supported files after any earlier add; the others are named in a warning. */
  addFiles(paths: readonly string[]): Promise<void> {
    if (paths.length === 0) return Promise.resolve();
    this.#clearBatchWarning();
    const supported = paths.filter(isSupportedFile);
    const unsupported = paths.length - supported.length;
    const warn = () => {
      this.#batchWarning = unsupportedWarning(unsupported);
      this.set({ error: this.#batchWarning });
    };
    const run = async () => {
      await this.#idle();
      if (supported.length === 0) return warn();
      const added = await this.#operation({ kind: 'add' }, 'files_add', () => this.#api.addFiles([...supported]));
      if (added && unsupported > 0) warn();
    };
    this.#addChain = this.#addChain.then(run, run);
    return this.#addChain;
  }

  // ---- the selected file and its text ---------------------------------------------------------

  select(id: string): void {
    this.#clearBatchWarning();
    const { draftDirty, pending, selectedId, snapshot } = this.state;
    if (draftDirty || pending || id === selectedId) return;
    const item = snapshot?.items.find((i) => i.id === id);
    if (!item) return;
    this.#draftKey = taskKey(item);
    this.set({ selectedId: id, draftText: item.text, draftDirty: false, copied: false });
  }

  editDraft(text: string): void {
    this.#clearBatchWarning();
    const item = this.selected;
    if (item?.status !== 'completed') return;
    this.set({ draftText: text, draftDirty: text !== item.text });
  }

  /** Sends the draft; true when the native side holds it. */
  async #sendDraft(item: FileTranscriptionItem): Promise<boolean> {
    const text = this.state.draftText;
    try {
      const snapshot = await this.#api.updateFileText(item.id, text);
      this.#apply(snapshot);
      const answered = snapshot.items.find((i) => i.id === item.id);
      const selected = this.selected;
      if (
        answered &&
        selected?.id === item.id &&
        answered.attempt === item.attempt &&
        selected.attempt === item.attempt &&
        answered.text === text &&
        selected.text === text &&
        this.state.draftText === text
      ) {
        this.set({ draftDirty: false });
      }
      this.set({ error: this.subscriptionError });
      return true;
    } catch (value) {
      this.set({ error: failure(value, 'files_save_text') });
      return false;
    }
  }

  async saveDraft(): Promise<boolean> {
    this.#clearBatchWarning();
    const item = this.selected;
    if (item?.status !== 'completed' || !this.state.draftDirty || this.state.pending) return false;
    this.#setPending({ kind: 'save', id: item.id });
    try {
      return await this.#sendDraft(item);
    } finally {
      this.#setPending(null);
    }
  }

  async copySelected(): Promise<void> {
    this.#clearBatchWarning();
    const item = this.selected;
    if (item?.status !== 'completed' || this.state.draftText === '') return;
    await this.copyText(this.#clipboard, this.state.draftText, {
      copied: () => this.set({ copied: true, error: this.#passive() }),
      clear: () => this.set({ copied: false }),
      failed: (value) => this.set({ copied: false, error: failure(value, 'files_copy') })
    });
  }

  /** Saves a changed draft first; the native side asks where to write the file. */
  async exportSelected(format: TranscriptExportFormat): Promise<void> {
    this.#clearBatchWarning();
    const item = this.selected;
    if (item?.status !== 'completed' || this.state.draftText === '' || this.state.pending) return;
    this.#setPending({ kind: 'export', id: item.id, format });
    try {
      if (this.state.draftDirty && !(await this.#sendDraft(item))) return;
      if (this.state.selectedId !== item.id) return;
      await this.#api.exportFile(item.id, format);
      this.set({ error: this.#passive() });
    } catch (value) {
      this.set({ error: failure(value, 'files_export') });
    } finally {
      this.#setPending(null);
    }
  }
}
