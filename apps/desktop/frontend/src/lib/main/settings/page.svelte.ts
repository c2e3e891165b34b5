// The Settings section's state: the displayed settings and their operation
// queue, profile import and export, system targets, the hotkey capture with
// its collisions, and the microphone list and test.
import { normalizeError, type AppError } from '$lib/errors/app-error';
import type { DesktopSettings, MicrophoneEntry, SettingsSnapshot } from '$lib/ipc/contract';
import type { DesktopApi } from '../desktop-api';
import { SettingsOperationError, SettingsQueue } from './queue';
import {
  SETTINGS_FAILURES,
  captureOutcome,
  conflictPatch,
  importFeedback,
  microphoneChoice,
  type HotkeyConflict,
  type HotkeyTarget
} from './model';

const failure = (value: unknown, operation: string, fallbackOf: string = operation): AppError =>
  normalizeError(
    value instanceof SettingsOperationError ? value.failure : value,
    { surface: 'desktop', operation },
    SETTINGS_FAILURES[fallbackOf]
  );

export interface SettingsHooks {
  onprofileimporting?: (busy: boolean) => void;
  onprofileimported?: (generation: number) => void;
}

export type CaptureState = { state: 'idle' } | { state: 'waiting' | 'saving'; target: HotkeyTarget };

export class SettingsPage {
  snapshot = $state.raw<SettingsSnapshot | null>(null);
  loading = $state(true);
  operations = $state(0);
  saves = $state(0);
  error = $state.raw<AppError | null>(null);
  feedback = $state('');
  resetOpen = $state(false);
  keyboardWarningOpen = $state(false);
  capture = $state.raw<CaptureState>({ state: 'idle' });
  conflict = $state.raw<HotkeyConflict | null>(null);

  microphones = $state.raw<MicrophoneEntry[]>([]);
  listLoading = $state(false);
  listError = $state.raw<AppError | null>(null);
  testRunning = $state(false);
  liveLevel = $state(0);
  finalLevel = $state<number | null>(null);
  recordingUrl = $state<string | null>(null);
  testError = $state.raw<AppError | null>(null);

  #api: DesktopApi;
  #hooks: SettingsHooks;
  #queue: SettingsQueue | null = null;
  #retry: (() => Promise<unknown>) | null = null;
  #alive = true;
  #loadAttempt = 0;
  #listGeneration = 0;

  constructor(api: DesktopApi, hooks: SettingsHooks = {}) {
    this.#api = api;
    this.#hooks = hooks;
  }

  get saving(): boolean {
    return this.saves > 0;
  }

  get locked(): boolean {
    return this.loading || this.operations > 0 || this.capture.state === 'waiting';
  }

  get shownError(): AppError | null {
    return this.error ?? this.listError ?? this.testError;
  }

  get settings(): DesktopSettings | null {
    return this.snapshot?.settings ?? null;
  }

  #clear(): void {
    this.error = null;
    this.#retry = null;
  }

  #fail(value: unknown, operation: string, retry: () => Promise<unknown>, fallbackOf?: string): void {
    if (value instanceof SettingsOperationError) this.snapshot = value.confirmed;
    this.error = failure(value, operation, fallbackOf);
    this.#retry = retry;
  }

  #display(snapshot: SettingsSnapshot): void {
    this.snapshot = snapshot;
    this.#queue = new SettingsQueue(snapshot);
  }

  async #operation(run: () => Promise<void>): Promise<void> {
    this.operations += 1;
    try {
      await run();
    } finally {
      this.operations -= 1;
    }
  }

  // ---- loading and changes ------------------------------------------------------------------

  async load(): Promise<void> {
    const attempt = ++this.#loadAttempt;
    this.loading = true;
    this.#clear();
    this.feedback = '';
    try {
      const snapshot = await this.#api.getSettings();
      if (!this.#alive || attempt !== this.#loadAttempt) return;
      this.#display(snapshot);
      this.finalLevel = null;
      this.recordingUrl = null;
    } catch (value) {
      if (this.#alive && attempt === this.#loadAttempt) this.error = failure(value, 'settings_load');
    } finally {
      if (attempt === this.#loadAttempt) this.loading = false;
    }
  }

  /** Sends one change; on failure the page shows the confirmed settings again. True when saved. */
  async change(patch: Partial<DesktopSettings>): Promise<boolean> {
    const queue = this.#queue;
    if (!queue) return false;
    this.saves += 1;
    this.#clear();
    try {
      const result = await queue.save(patch, (settings, generation) => this.#api.saveSettings(settings, generation));
      if (this.#alive && queue === this.#queue) this.snapshot = result;
      return true;
    } catch (value) {
      if (this.#alive && queue === this.#queue) this.#fail(value, 'settings_save', () => this.change(patch));
      return false;
    } finally {
      this.saves -= 1;
    }
  }

  /** The keyboard insertion mode warns once it is saved. */
  async setInsertionMode(mode: DesktopSettings['textInsertionMode']): Promise<void> {
    if ((await this.change({ textInsertionMode: mode })) && mode === 'keyboard') this.keyboardWarningOpen = true;
  }

  reset(): Promise<void> {
    return this.#operation(async () => {
      const queue = this.#queue;
      if (!queue) return;
      this.#clear();
      try {
        this.snapshot = await queue.replace((confirmed) => this.#api.resetSettings(confirmed.importGeneration ?? 0));
        this.finalLevel = null;
        this.resetOpen = false;
      } catch (value) {
        this.#fail(value, 'settings_reset', () => this.reset());
      }
    });
  }

  importProfile(): Promise<void> {
    if (!this.#queue) return Promise.resolve();
    this.#hooks.onprofileimporting?.(true);
    return this.#operation(async () => {
      this.#clear();
      this.feedback = '';
      try {
        const result = await this.#api.importSettings();
        if (result.status !== 'applied') return;
        this.#display(result.settings);
        this.finalLevel = null;
        this.recordingUrl = null;
        this.feedback = importFeedback(result.unsupportedLegacyFields ?? []);
        this.#hooks.onprofileimported?.(result.importGeneration);
      } catch (value) {
        this.feedback = '';
        this.#fail(value, 'settings_import', () => this.importProfile());
        // The other sections catch up with whatever the native side holds now.
        try {
          const current = await this.#api.getSettings();
          this.#display(current);
          this.#hooks.onprofileimported?.(current.importGeneration);
        } catch (again) {
          normalizeError(again, { surface: 'desktop', operation: 'settings_refresh_after_failed_import' });
        }
      }
    }).finally(() => this.#hooks.onprofileimporting?.(false));
  }

  exportProfile(): Promise<void> {
    return this.#operation(async () => {
      this.#clear();
      this.feedback = '';
      try {
        const result = await this.#api.exportSettings();
        if (result.status !== 'cancelled') this.feedback = 'Профиль экспортирован.';
      } catch (value) {
        this.feedback = '';
        this.#fail(value, 'settings_export', () => this.exportProfile());
      }
    });
  }

  openTarget(target: string): Promise<void> {
    return this.#operation(async () => {
      this.#clear();
      try {
        await this.#api.openSystemTarget(target);
      } catch (value) {
        this.#fail(value, `settings_open_${target}`, () => this.openTarget(target), 'settings_open');
      }
    });
  }

  /** The error dialog's retry. */
  retry(): void {
    if (this.error) {
      const action = this.error.code === 'configuration_changed' ? null : this.#retry;
      void (action ? action() : this.load());
    } else if (this.listError) {
      void this.readMicrophones();
    } else if (this.testError) {
      void this.testMicrophone();
    }
  }

  // ---- hotkeys ------------------------------------------------------------------------------------

  async captureHotkey(target: HotkeyTarget): Promise<void> {
    if (this.capture.state !== 'idle') return;
    this.capture = { state: 'waiting', target };
    this.#clear();
    try {
      const result = await this.#api.captureHotkey();
      if (result.status !== 'captured' || !this.snapshot) return;
      this.capture = { state: 'saving', target };
      const outcome = captureOutcome(this.snapshot.settings, target, result.hotkey);
      if (outcome.kind === 'conflict') this.conflict = outcome.conflict;
      else await this.change(outcome.patch);
    } catch (value) {
      this.#fail(value, 'settings_capture_hotkey', () => this.captureHotkey(target));
    } finally {
      this.capture = { state: 'idle' };
    }
  }

  async cancelCapture(): Promise<void> {
    try {
      await this.#api.cancelHotkeyCapture();
    } catch (value) {
      this.#fail(value, 'settings_cancel_hotkey_capture', () => this.cancelCapture());
    }
  }

  /** "Заменить" in the conflict dialog. */
  async resolveConflict(): Promise<void> {
    const conflict = this.conflict;
    if (conflict && (await this.change(conflictPatch(conflict)))) this.conflict = null;
  }

  // ---- microphones ----------------------------------------------------------------------------------

  async readMicrophones(): Promise<void> {
    const generation = ++this.#listGeneration;
    this.listLoading = true;
    this.listError = null;
    try {
      const list = await this.#api.getMicrophones();
      if (this.#alive && generation === this.#listGeneration) this.microphones = list;
    } catch (value) {
      if (this.#alive && generation === this.#listGeneration) this.listError = failure(value, 'settings_get_microphones');
    } finally {
      if (generation === this.#listGeneration) this.listLoading = false;
    }
  }

  chooseMicrophone(value: string): Promise<boolean> {
    this.testError = null;
    return this.change(microphoneChoice(this.microphones, value));
  }

  testMicrophone(): Promise<void> {
    if (this.testRunning) return Promise.resolve();
    this.testRunning = true;
    return this.#operation(async () => {
      this.#clear();
      this.testError = null;
      this.finalLevel = null;
      this.recordingUrl = null;
      this.liveLevel = 0;
      try {
        const result = await this.#api.testMicrophone((level) => {
          if (this.#alive) this.liveLevel = level;
        });
        if (!this.#alive) return;
        this.finalLevel = result.signalLevel;
        this.liveLevel = result.signalLevel;
        this.recordingUrl = result.audioUrl;
      } catch (value) {
        this.testError = failure(value, 'settings_test_microphone');
      }
    }).finally(() => (this.testRunning = false));
  }

  /** The first media error of the test recording's player. */
  playbackFailed(code: number): void {
    this.testError = failure(new Error(`Microphone playback failed: media error ${code}`), 'settings_microphone_playback');
  }

  dispose(): void {
    this.#alive = false;
    this.#loadAttempt += 1;
    this.#listGeneration += 1;
    if (this.capture.state !== 'idle') {
      this.#api
        .cancelHotkeyCapture()
        .catch((value) => normalizeError(value, { surface: 'desktop', operation: 'settings_cancel_hotkey_capture_on_dispose' }));
    }
  }
}
