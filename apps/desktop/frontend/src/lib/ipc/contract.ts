// Every command and event between the pages and the native side: surface, key,
// native name, and the TypeScript shape of arguments, results and payloads.
import type { AppError } from '$lib/errors/app-error';
import type { Channel } from './bridge';

export type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };

// ---- widget -----------------------------------------------------------------

export type WidgetStatus = 'hidden' | 'preparing' | 'listening' | 'recognizing' | 'ai-processing';

export interface WidgetAudioLevelSample {
  sequence: number;
  streamId: number;
  barLevel: number;
  voiceActive: boolean;
  emittedAtMs?: number;
}

export interface WidgetSnapshot {
  revision: number;
  status: WidgetStatus;
  audioLevelStreamId: number | null;
  latestAudioLevel: WidgetAudioLevelSample | null;
}

// ---- notification -----------------------------------------------------------

export type NotificationWindowStatus = 'hidden' | 'visible' | 'closing';
export type NotificationSeverity = 'info' | 'warning' | 'error';

export type NotificationAction =
  | { type: 'openAppUpdate'; version: string }
  | { type: 'openMain' }
  | { type: 'openSettings' }
  | { type: 'restartApp' };

export interface NotificationItem {
  id: string;
  title: string;
  message: string;
  error: AppError | null;
  severity: NotificationSeverity;
  persistent: boolean;
  action?: NotificationAction | null;
}

export interface NotificationSnapshot {
  revision: number;
  generation: number;
  status: NotificationWindowStatus;
  item: NotificationItem | null;
  totalDurationMs: number;
  remainingMs: number;
  progressVisible: boolean;
  progressRunning: boolean;
}

export interface NoticeRef {
  id: string;
  generation: number;
}

// ---- main -------------------------------------------------------------------

export interface ErrorDetailsRequest {
  httpStatus?: number | null;
  responseText?: string | null;
}

export interface PendingErrorDetails {
  id: number;
  error: AppError;
  details: ErrorDetailsRequest | null;
}

export type SectionId = 'overview' | 'history' | 'commands' | 'autoreplace' | 'files' | 'settings' | 'help';

export interface SectionRequest {
  section: SectionId;
  settingsTarget: string | null;
}

export type DictationState =
  | 'ready'
  | 'recording'
  | 'processing'
  | 'noMicrophone'
  | 'permissionDenied'
  | 'hotkeyConflict'
  | 'error';

export type LastDictationStatus = 'inserted' | 'insertionFailed';

export interface LastDictation {
  id: string;
  text: string;
  createdAt: string;
  wordCount: number;
  status: LastDictationStatus;
}

export interface HomeSnapshot {
  dictationState: DictationState;
  hotkey: string;
  hotkeyMode: 'hold' | 'toggle';
  recognitionLanguage: string;
  microphoneLabel: string;
  lastDictation: LastDictation | null;
  todayWords: number;
  todaySavedTimeMs: number;
}

export interface OverviewStatistics {
  todayWords: number;
  todaySavedTimeMs: number;
  totalWords: number;
  totalDurationMs: number;
  averageWordsPerMinute: number;
}

export type AppUpdateStatus =
  | 'unavailable'
  | 'idle'
  | 'checking'
  | 'available'
  | 'downloading'
  | 'downloaded'
  | 'installing'
  | 'error';

export interface AppUpdateSnapshot {
  revision: number;
  currentVersion: string;
  status: AppUpdateStatus;
  availableVersion: string | null;
  requiredGate: boolean;
  downloadedBytes: number;
  totalBytes: number | null;
  progress: number | null;
  error: AppError | null;
}

export interface QuickAddReplacementRequest {
  id: string;
  text: string;
}

// ---- records of the main window's sections ---------------------------------

export interface HistoryItem {
  id: string;
  text: string;
  createdAt: string;
}

export interface HistorySnapshot {
  enabled: boolean;
  items: HistoryItem[];
}

/** The answer of every history command and the payload of `desktop-history-changed`. */
export interface HistoryResult {
  history: HistorySnapshot;
  importGeneration: number;
  historyRevision: number;
}

export type CommandKind = 'program' | 'shell' | 'directory' | 'keys';

export interface VoiceCommand {
  id: string;
  enabled: boolean;
  kind: CommandKind;
  trigger: string;
  target: string;
  arguments: string;
  workingDirectory: string | null;
}

export interface AiCommandSettings {
  enabled: boolean;
  baseUrl: string;
  apiKey: string;
  model: string;
  trigger: string;
  instruction: string;
  systemInstruction: string;
}

export interface CommandsSnapshot {
  enabled: boolean;
  items: VoiceCommand[];
  ai: AiCommandSettings;
}

export interface CommandsResult {
  commands: CommandsSnapshot;
  importGeneration: number;
}

export type CommandPickerKind = 'program' | 'directory' | 'workingDirectory';

export type AiProviderTestResult =
  | { status: 'ok' }
  | { status: 'failed'; title: string; recovery: string; httpStatus: number | null; raw: string | null; code: string };

export type ReplacementKind = 'phrase' | 'punctuation' | 'line' | 'paragraph' | 'regexp';

export interface ReplacementRule {
  id: string;
  enabled: boolean;
  kind: ReplacementKind;
  trigger: string;
  replacement: string;
  flags: string;
}

export interface ReplacementsSnapshot {
  enabled: boolean;
  items: ReplacementRule[];
}

export interface ReplacementsResult {
  replacements: ReplacementsSnapshot;
  importGeneration: number;
}

export interface ReplacementValidationIssue {
  ruleId: string;
  kind: 'pattern' | 'flags' | 'replacement';
}

export type FileTranscriptionStatus = 'queued' | 'processing' | 'completed' | 'error' | 'cancelled';

export interface SubtitleSegment {
  startSample: number;
  endSample: number;
}

export interface FileTranscriptionItem {
  id: string;
  path: string;
  name: string;
  status: FileTranscriptionStatus;
  progress: number;
  startedAtMs: number | null;
  finishedAtMs: number | null;
  text: string;
  subtitleSegments: SubtitleSegment[];
  error: AppError | null;
  attempt: number;
}

/** The answer of every file command and the payload of `desktop-files-changed`. */
export interface FilesSnapshot {
  revision: number;
  items: FileTranscriptionItem[];
}

export type ExportFormat = 'srt' | 'txt';

export interface DesktopSettings {
  microphoneId: string | null;
  microphoneLabel: string;
  keepMicHot: boolean;
  hotkey: string;
  quickAddReplacementHotkey: string | null;
  repeatLastDictationHotkey: string | null;
  hotkeyMode: 'hold' | 'toggle';
  textInsertionMode: 'clipboard' | 'keyboard';
  saveToClipboard: boolean;
  clipboardRestoreDelayMs: number;
  postRecognitionKey: 'none' | 'enter' | 'ctrl_enter' | 'ctrl_a';
  smartInsertion: boolean;
  addPunctuation: boolean;
  capitalizeFirstWord: boolean;
  uppercaseText: boolean;
  addTrailingPeriod: boolean;
  convertNumbers: boolean;
  replaceTypography: boolean;
  showWidget: boolean;
  playSounds: boolean;
  playNotificationSounds: boolean;
  autoDownloadUpdate: boolean;
  autoLaunch: boolean;
  alwaysRunAsAdmin: boolean;
  hardwareAcceleration: boolean;
  notifyOnEmptyResult: boolean;
  recognitionArchiveEnabled: boolean;
}

export interface SettingsSnapshot {
  settings: DesktopSettings;
  importGeneration: number;
}

export interface MicrophoneEntry {
  id: string;
  label: string;
  isDefault: boolean;
}

export interface MicrophoneTestResult {
  durationMs: number;
  signalLevel: number;
  audioUrl: string;
}

export type HotkeyCaptureResult = { status: 'captured'; hotkey: string } | { status: 'timeout' } | { status: 'cancelled' };

export type SettingsExportResult = { status: 'exported'; path: string } | { status: 'cancelled' };

export type SettingsImportResult =
  | { status: 'cancelled' }
  | {
      status: 'applied';
      backupPath: string;
      settings: SettingsSnapshot;
      importGeneration: number;
      unsupportedLegacyFields: string[];
    };

type Generation = { expectedImportGeneration: number };

type Cmd<Name extends string, Args, Result> = { name: Name; args: Args; result: Result };
type NoArgs = undefined;

export interface MainCommands {
  getMonitoringId: Cmd<'desktop_get_monitoring_id', NoArgs, string | null>;
  requestErrorDetails: Cmd<'request_error_details', { error: AppError; details: ErrorDetailsRequest | null }, JsonValue>;
  getPendingErrorDetails: Cmd<'get_pending_error_details', NoArgs, PendingErrorDetails[]>;
  acknowledgeErrorDetails: Cmd<'acknowledge_error_details', { ids: number[] }, JsonValue>;
  retainErrorDetails: Cmd<'retain_error_details', NoArgs, JsonValue>;
  initialize: Cmd<'desktop_initialize', NoArgs, boolean>;
  getLegacyFolderPrompt: Cmd<'desktop_get_legacy_folder_prompt', NoArgs, string | null>;
  respondLegacyFolderPrompt: Cmd<'desktop_respond_legacy_folder_prompt', { confirmed: boolean }, JsonValue>;
  getQuickAddReplacementRequest: Cmd<'get_quick_add_replacement_request', NoArgs, QuickAddReplacementRequest | null>;
  acknowledgeQuickAddReplacementRequest: Cmd<'acknowledge_quick_add_replacement_request', { id: string }, JsonValue>;
  getHome: Cmd<'desktop_get_home', NoArgs, HomeSnapshot>;
  retryLastInsertion: Cmd<'desktop_retry_last_insertion', { id: string }, HomeSnapshot>;
  getOverview: Cmd<'desktop_get_overview', NoArgs, OverviewStatistics>;
  resetStatistics: Cmd<'desktop_reset_statistics', NoArgs, OverviewStatistics>;
  getHistory: Cmd<'desktop_get_history', NoArgs, HistoryResult>;
  setHistoryEnabled: Cmd<'desktop_set_history_enabled', { enabled: boolean }, HistoryResult>;
  deleteHistoryItem: Cmd<'desktop_delete_history_item', { id: string }, HistoryResult>;
  clearHistory: Cmd<'desktop_clear_history', NoArgs, HistoryResult>;
  getCommands: Cmd<'desktop_get_commands', NoArgs, CommandsResult>;
  saveCommands: Cmd<'desktop_save_commands', { snapshot: CommandsSnapshot } & Generation, CommandsResult>;
  resetCommands: Cmd<'desktop_reset_commands', Generation, CommandsResult>;
  pickCommandTarget: Cmd<'desktop_pick_command_target', { kind: CommandPickerKind }, string | null>;
  testCommand: Cmd<'desktop_test_command', { command: VoiceCommand }, JsonValue>;
  testAi: Cmd<'desktop_test_ai', { settings: AiCommandSettings }, AiProviderTestResult>;
  setCommandTriggerEditorFocused: Cmd<'desktop_set_command_trigger_editor_focused', { focused: boolean }, JsonValue>;
  getReplacements: Cmd<'desktop_get_replacements', NoArgs, ReplacementsResult>;
  validateReplacements: Cmd<'desktop_validate_replacements', { snapshot: ReplacementsSnapshot }, ReplacementValidationIssue[]>;
  saveReplacements: Cmd<'desktop_save_replacements', { snapshot: ReplacementsSnapshot } & Generation, ReplacementsResult>;
  resetReplacements: Cmd<'desktop_reset_replacements', Generation, ReplacementsResult>;
  getFiles: Cmd<'desktop_get_files', NoArgs, FilesSnapshot>;
  addFiles: Cmd<'desktop_add_files', { paths: string[] }, FilesSnapshot>;
  retryFile: Cmd<'desktop_retry_file', { id: string }, FilesSnapshot>;
  cancelFile: Cmd<'desktop_cancel_file', { id: string }, FilesSnapshot>;
  clearFiles: Cmd<'desktop_clear_files', NoArgs, FilesSnapshot>;
  updateFileText: Cmd<'desktop_update_file_text', { id: string; text: string }, FilesSnapshot>;
  exportFile: Cmd<'desktop_export_file', { id: string; format: ExportFormat }, JsonValue>;
  getSettings: Cmd<'desktop_get_settings', NoArgs, SettingsSnapshot>;
  getMicrophones: Cmd<'desktop_get_microphones', NoArgs, MicrophoneEntry[]>;
  saveSettings: Cmd<'desktop_save_settings', { settings: DesktopSettings } & Generation, SettingsSnapshot>;
  resetSettings: Cmd<'desktop_reset_settings', Generation, SettingsSnapshot>;
  captureHotkey: Cmd<'desktop_capture_hotkey', NoArgs, HotkeyCaptureResult>;
  cancelHotkeyCapture: Cmd<'desktop_cancel_hotkey_capture', NoArgs, JsonValue>;
  testMicrophone: Cmd<'desktop_test_microphone', { onLevel: Channel<number> }, MicrophoneTestResult>;
  exportSettings: Cmd<'desktop_export_settings', NoArgs, SettingsExportResult>;
  importSettings: Cmd<'desktop_import_settings', NoArgs, SettingsImportResult>;
  openSystemTarget: Cmd<'desktop_open_system_target', { target: string }, JsonValue>;
  getUpdate: Cmd<'desktop_get_update', NoArgs, AppUpdateSnapshot>;
  getPreviewUpdatesEnabled: Cmd<'desktop_get_preview_updates_enabled', NoArgs, boolean>;
  togglePreviewUpdates: Cmd<'desktop_toggle_preview_updates', NoArgs, boolean>;
  setUpdateDialogOpen: Cmd<'desktop_set_update_dialog_open', { open: boolean }, JsonValue>;
  checkForUpdate: Cmd<'desktop_check_for_update', NoArgs, AppUpdateSnapshot>;
  downloadUpdate: Cmd<'desktop_download_update', NoArgs, AppUpdateSnapshot>;
  installUpdate: Cmd<'desktop_install_update', NoArgs, AppUpdateSnapshot>;
}

export interface WidgetCommands {
  getSnapshot: Cmd<'get_widget_snapshot', NoArgs, WidgetSnapshot>;
  registerAudioLevelChannel: Cmd<
    'register_widget_audio_level_channel',
    { channel: Channel<WidgetAudioLevelSample> },
    { registrationId: number }
  >;
  unregisterAudioLevelChannel: Cmd<'unregister_widget_audio_level_channel', { registrationId: number }, JsonValue>;
  setErrorMode: Cmd<'widget_set_error_mode', { enabled: boolean }, JsonValue>;
  presentError: Cmd<'widget_present_error', { error: AppError }, JsonValue>;
}

export interface NotificationCommands {
  getSnapshot: Cmd<'get_notification_snapshot', NoArgs, NotificationSnapshot>;
  ready: Cmd<'notification_ready', NoticeRef, JsonValue>;
  painted: Cmd<'notification_painted', NoticeRef, JsonValue>;
  setHovering: Cmd<'notification_hover_state', NoticeRef & { hovering: boolean }, JsonValue>;
  close: Cmd<'notification_close', NoticeRef, JsonValue>;
  hidden: Cmd<'notification_hidden', NoticeRef, JsonValue>;
  resize: Cmd<'notification_resize', NoticeRef & { height: number }, JsonValue>;
  activate: Cmd<'notification_activate', NoticeRef, JsonValue>;
}

type Ev<Name extends string, Payload> = { name: Name; payload: Payload };

export interface MainEvents {
  legacyFolderReady: Ev<'legacy-folder-ready', JsonValue>;
  errorDetailsRequested: Ev<'desktop-error-details-requested', JsonValue>;
  homeChanged: Ev<'desktop-home-changed', JsonValue>;
  historyChanged: Ev<'desktop-history-changed', HistoryResult>;
  filesChanged: Ev<'desktop-files-changed', FilesSnapshot>;
  fileBatchCompleted: Ev<'desktop-file-batch-completed', { completedCount: number; failedCount: number }>;
  recognitionCompleted: Ev<'desktop-recognition-completed', { text: string }>;
  updateChanged: Ev<'desktop-update-changed', AppUpdateSnapshot>;
  updateDialogRequested: Ev<'desktop-update-dialog-requested', { version: string }>;
  sectionRequested: Ev<'desktop-section-requested', { section: string; settingsTarget: string | null }>;
  quickAddReplacementRequested: Ev<'quick-add-replacement-requested', JsonValue>;
}

export interface WidgetEvents {
  snapshotChanged: Ev<'widget-state', WidgetSnapshot>;
  audioLevel: Ev<'widget-audio-level', WidgetAudioLevelSample>;
}

export interface NotificationEvents {
  snapshotChanged: Ev<'notification-state', NotificationSnapshot>;
}

export interface Surfaces {
  main: { commands: MainCommands; events: MainEvents };
  widget: { commands: WidgetCommands; events: WidgetEvents };
  notification: { commands: NotificationCommands; events: NotificationEvents };
}

export type SurfaceName = keyof Surfaces;
export type CommandKey<S extends SurfaceName> = keyof Surfaces[S]['commands'] & string;
export type EventKey<S extends SurfaceName> = keyof Surfaces[S]['events'] & string;
type CommandOf<S extends SurfaceName, K extends CommandKey<S>> = Surfaces[S]['commands'][K] extends Cmd<string, infer A, infer R>
  ? { args: A; result: R }
  : never;
export type CommandArgs<S extends SurfaceName, K extends CommandKey<S>> = CommandOf<S, K>['args'];
export type CommandResult<S extends SurfaceName, K extends CommandKey<S>> = CommandOf<S, K>['result'];
export type EventPayload<S extends SurfaceName, K extends EventKey<S>> = Surfaces[S]['events'][K] extends Ev<string, infer P>
  ? P
  : never;

type NameTable<T> = { [K in keyof T]: T[K] extends { name: infer N } ? N : never };

interface SurfaceContract<S extends SurfaceName> {
  windowLabel: string;
  fallbackWindowLabels: readonly string[];
  commands: NameTable<Surfaces[S]['commands']>;
  events: NameTable<Surfaces[S]['events']>;
}

export const CommandContract: { [S in SurfaceName]: SurfaceContract<S> } = {
  main: {
    windowLabel: 'main',
    fallbackWindowLabels: [],
    commands: {
      getMonitoringId: 'desktop_get_monitoring_id',
      requestErrorDetails: 'request_error_details',
      getPendingErrorDetails: 'get_pending_error_details',
      acknowledgeErrorDetails: 'acknowledge_error_details',
      retainErrorDetails: 'retain_error_details',
      initialize: 'desktop_initialize',
      getLegacyFolderPrompt: 'desktop_get_legacy_folder_prompt',
      respondLegacyFolderPrompt: 'desktop_respond_legacy_folder_prompt',
      getQuickAddReplacementRequest: 'get_quick_add_replacement_request',
      acknowledgeQuickAddReplacementRequest: 'acknowledge_quick_add_replacement_request',
      getHome: 'desktop_get_home',
      retryLastInsertion: 'desktop_retry_last_insertion',
      getOverview: 'desktop_get_overview',
      resetStatistics: 'desktop_reset_statistics',
      getHistory: 'desktop_get_history',
      setHistoryEnabled: 'desktop_set_history_enabled',
      deleteHistoryItem: 'desktop_delete_history_item',
      clearHistory: 'desktop_clear_history',
      getCommands: 'desktop_get_commands',
      saveCommands: 'desktop_save_commands',
      resetCommands: 'desktop_reset_commands',
      pickCommandTarget: 'desktop_pick_command_target',
      testCommand: 'desktop_test_command',
      testAi: 'desktop_test_ai',
      setCommandTriggerEditorFocused: 'desktop_set_command_trigger_editor_focused',
      getReplacements: 'desktop_get_replacements',
      validateReplacements: 'desktop_validate_replacements',
      saveReplacements: 'desktop_save_replacements',
      resetReplacements: 'desktop_reset_replacements',
      getFiles: 'desktop_get_files',
      addFiles: 'desktop_add_files',
      retryFile: 'desktop_retry_file',
      cancelFile: 'desktop_cancel_file',
      clearFiles: 'desktop_clear_files',
      updateFileText: 'desktop_update_file_text',
      exportFile: 'desktop_export_file',
      getSettings: 'desktop_get_settings',
      getMicrophones: 'desktop_get_microphones',
      saveSettings: 'desktop_save_settings',
      resetSettings: 'desktop_reset_settings',
      captureHotkey: 'desktop_capture_hotkey',
      cancelHotkeyCapture: 'desktop_cancel_hotkey_capture',
      testMicrophone: 'desktop_test_microphone',
      exportSettings: 'desktop_export_settings',
      importSettings: 'desktop_import_settings',
      openSystemTarget: 'desktop_open_system_target',
      getUpdate: 'desktop_get_update',
      getPreviewUpdatesEnabled: 'desktop_get_preview_updates_enabled',
      togglePreviewUpdates: 'desktop_toggle_preview_updates',
      setUpdateDialogOpen: 'desktop_set_update_dialog_open',
      checkForUpdate: 'desktop_check_for_update',
      downloadUpdate: 'desktop_download_update',
      installUpdate: 'desktop_install_update'
    },
    events: {
      legacyFolderReady: 'legacy-folder-ready',
      errorDetailsRequested: 'desktop-error-details-requested',
      homeChanged: 'desktop-home-changed',
      historyChanged: 'desktop-history-changed',
      filesChanged: 'desktop-files-changed',
      fileBatchCompleted: 'desktop-file-batch-completed',
      recognitionCompleted: 'desktop-recognition-completed',
      updateChanged: 'desktop-update-changed',
      updateDialogRequested: 'desktop-update-dialog-requested',
      sectionRequested: 'desktop-section-requested',
      quickAddReplacementRequested: 'quick-add-replacement-requested'
    }
  },
  widget: {
    windowLabel: 'widget',
    fallbackWindowLabels: ['widget-retry', 'widget-opaque'],
    commands: {
      getSnapshot: 'get_widget_snapshot',
      registerAudioLevelChannel: 'register_widget_audio_level_channel',
      unregisterAudioLevelChannel: 'unregister_widget_audio_level_channel',
      setErrorMode: 'widget_set_error_mode',
      presentError: 'widget_present_error'
    },
    events: { snapshotChanged: 'widget-state', audioLevel: 'widget-audio-level' }
  },
  notification: {
    windowLabel: 'notification',
    fallbackWindowLabels: ['notification-recovery', 'notification-opaque'],
    commands: {
      getSnapshot: 'get_notification_snapshot',
      ready: 'notification_ready',
      painted: 'notification_painted',
      setHovering: 'notification_hover_state',
      close: 'notification_close',
      hidden: 'notification_hidden',
      resize: 'notification_resize',
      activate: 'notification_activate'
    },
    events: { snapshotChanged: 'notification-state' }
  }
};
