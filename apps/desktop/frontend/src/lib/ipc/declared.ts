// The records of the contract that the pages declare themselves: the native
// side writes these by hand (tagged answers, the home, widget and notification
// snapshots, …), so its command table names them without describing them.
// Everything else of the contract is generated (./contract.generated.ts).
import type {
  CommandsSnapshot,
  DesktopSettings,
  DictationState,
  HotkeyMode,
  LastDictation,
  NotificationSeverity,
  NotificationWindowStatus,
  WidgetStatus
} from './contract.generated';
import type { AppError } from '$lib/errors/app-error';

export type { AppError };

// ---- widget -----------------------------------------------------------------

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

export interface AudioLevelChannelRegistration {
  registrationId: number;
}

// ---- notification -----------------------------------------------------------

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

export interface HomeSnapshot {
  dictationState: DictationState;
  hotkey: string;
  hotkeyMode: HotkeyMode;
  recognitionLanguage: string;
  microphoneLabel: string;
  lastDictation: LastDictation | null;
  todayWords: number;
  todaySavedTimeMs: number;
}

export interface QuickAddReplacementRequest {
  id: string;
  text: string;
}

export interface CommandsResult {
  commands: CommandsSnapshot;
  importGeneration: number;
}

export type AiProviderTestResult =
  | { status: 'ok' }
  | { status: 'failed'; title: string; recovery: string; httpStatus: number | null; raw: string | null; code: string };

export interface ReplacementValidationIssue {
  ruleId: string;
  kind: 'pattern' | 'flags' | 'replacement';
}

export type ExportFormat = 'srt' | 'txt';

export interface SettingsSnapshot {
  settings: DesktopSettings;
  importGeneration: number;
}

export interface MicrophoneEntry {
  id: string;
  label: string;
  isDefault: boolean;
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
