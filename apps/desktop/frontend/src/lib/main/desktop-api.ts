// The main window page's interface to the native side: one method per
// operation of the `main` surface. ShellDesktopApi calls the shell's commands;
// FixtureDesktopApi (./fixture) answers the same methods inside the page.
import { createChannel, invokeCommand } from '$lib/ipc/commands';
import type {
  AiCommandSettings,
  AiProviderTestResult,
  AppUpdateSnapshot,
  CommandArgs,
  CommandKey,
  CommandPickerKind,
  CommandResult,
  CommandsResult,
  CommandsSnapshot,
  DesktopSettings,
  ExportFormat,
  FilesSnapshot,
  HistoryResult,
  HomeSnapshot,
  HotkeyCaptureResult,
  JsonValue,
  MicrophoneEntry,
  MicrophoneTestResult,
  OverviewStatistics,
  QuickAddReplacementRequest,
  ReplacementValidationIssue,
  ReplacementsResult,
  ReplacementsSnapshot,
  SettingsExportResult,
  SettingsImportResult,
  SettingsSnapshot,
  VoiceCommand
} from '$lib/ipc/contract';

type Json = JsonValue;

export interface DesktopApi {
  initialize(): Promise<boolean>;
  getLegacyFolderPrompt(): Promise<string | null>;
  respondLegacyFolderPrompt(confirmed: boolean): Promise<Json>;
  getQuickAddReplacementRequest(): Promise<QuickAddReplacementRequest | null>;
  acknowledgeQuickAddReplacementRequest(id: string): Promise<Json>;
  getHome(): Promise<HomeSnapshot>;
  retryLastInsertion(id: string): Promise<HomeSnapshot>;
  getOverview(): Promise<OverviewStatistics>;
  resetStatistics(): Promise<OverviewStatistics>;
  getHistory(): Promise<HistoryResult>;
  setHistoryEnabled(enabled: boolean): Promise<HistoryResult>;
  deleteHistoryItem(id: string): Promise<HistoryResult>;
  clearHistory(): Promise<HistoryResult>;
  getCommands(): Promise<CommandsResult>;
  saveCommands(snapshot: CommandsSnapshot, expectedImportGeneration: number): Promise<CommandsResult>;
  resetCommands(expectedImportGeneration: number): Promise<CommandsResult>;
  pickCommandTarget(kind: CommandPickerKind): Promise<string | null>;
  testCommand(command: VoiceCommand): Promise<Json>;
  testAi(settings: AiCommandSettings): Promise<AiProviderTestResult>;
  setCommandTriggerEditorFocused(focused: boolean): Promise<Json>;
  getReplacements(): Promise<ReplacementsResult>;
  validateReplacements(snapshot: ReplacementsSnapshot): Promise<ReplacementValidationIssue[]>;
  saveReplacements(snapshot: ReplacementsSnapshot, expectedImportGeneration: number): Promise<ReplacementsResult>;
  resetReplacements(expectedImportGeneration: number): Promise<ReplacementsResult>;
  getFiles(): Promise<FilesSnapshot>;
  addFiles(paths: string[]): Promise<FilesSnapshot>;
  retryFile(id: string): Promise<FilesSnapshot>;
  cancelFile(id: string): Promise<FilesSnapshot>;
  clearFiles(): Promise<FilesSnapshot>;
  updateFileText(id: string, text: string): Promise<FilesSnapshot>;
  exportFile(id: string, format: ExportFormat): Promise<Json>;
  getSettings(): Promise<SettingsSnapshot>;
  getMicrophones(): Promise<MicrophoneEntry[]>;
  saveSettings(settings: DesktopSettings, expectedImportGeneration: number): Promise<SettingsSnapshot>;
  resetSettings(expectedImportGeneration: number): Promise<SettingsSnapshot>;
  captureHotkey(): Promise<HotkeyCaptureResult>;
  cancelHotkeyCapture(): Promise<Json>;
  testMicrophone(onLevel: (level: number) => void): Promise<MicrophoneTestResult>;
  exportSettings(): Promise<SettingsExportResult>;
  importSettings(): Promise<SettingsImportResult>;
  openSystemTarget(target: string): Promise<Json>;
  getUpdate(): Promise<AppUpdateSnapshot>;
  getPreviewUpdatesEnabled(): Promise<boolean>;
  togglePreviewUpdates(): Promise<boolean>;
  setUpdateDialogOpen(open: boolean): Promise<Json>;
  checkForUpdate(): Promise<AppUpdateSnapshot>;
  downloadUpdate(): Promise<AppUpdateSnapshot>;
  installUpdate(): Promise<AppUpdateSnapshot>;
}

export type DesktopOperation = keyof DesktopApi;

/** The parameter names of each operation: the keys of the command's argument object. */
export const OPERATION_PARAMETERS: { [K in DesktopOperation]: readonly string[] } = {
  initialize: [],
  getLegacyFolderPrompt: [],
  respondLegacyFolderPrompt: ['confirmed'],
  getQuickAddReplacementRequest: [],
  acknowledgeQuickAddReplacementRequest: ['id'],
  getHome: [],
  retryLastInsertion: ['id'],
  getOverview: [],
  resetStatistics: [],
  getHistory: [],
  setHistoryEnabled: ['enabled'],
  deleteHistoryItem: ['id'],
  clearHistory: [],
  getCommands: [],
  saveCommands: ['snapshot', 'expectedImportGeneration'],
  resetCommands: ['expectedImportGeneration'],
  pickCommandTarget: ['kind'],
  testCommand: ['command'],
  testAi: ['settings'],
  setCommandTriggerEditorFocused: ['focused'],
  getReplacements: [],
  validateReplacements: ['snapshot'],
  saveReplacements: ['snapshot', 'expectedImportGeneration'],
  resetReplacements: ['expectedImportGeneration'],
  getFiles: [],
  addFiles: ['paths'],
  retryFile: ['id'],
  cancelFile: ['id'],
  clearFiles: [],
  updateFileText: ['id', 'text'],
  exportFile: ['id', 'format'],
  getSettings: [],
  getMicrophones: [],
  saveSettings: ['settings', 'expectedImportGeneration'],
  resetSettings: ['expectedImportGeneration'],
  captureHotkey: [],
  cancelHotkeyCapture: [],
  testMicrophone: ['onLevel'],
  exportSettings: [],
  importSettings: [],
  openSystemTarget: ['target'],
  getUpdate: [],
  getPreviewUpdatesEnabled: [],
  togglePreviewUpdates: [],
  setUpdateDialogOpen: ['open'],
  checkForUpdate: [],
  downloadUpdate: [],
  installUpdate: []
};

type Invoke = <K extends CommandKey<'main'>>(key: K, args?: CommandArgs<'main', K>) => Promise<CommandResult<'main', K>>;

/** Builds the shell's interface: each method sends its command with its parameters as one object. */
export function createShellDesktopApi(
  invoke: Invoke = (key, args) => invokeCommand('main', key, args)
): DesktopApi {
  const api: Record<string, (...values: unknown[]) => Promise<unknown>> = {};
  for (const [operation, names] of Object.entries(OPERATION_PARAMETERS)) {
    api[operation] = (...values: unknown[]) => {
      if (names.length === 0) return invoke(operation as CommandKey<'main'>);
      const args: Record<string, unknown> = {};
      names.forEach((name, index) => {
        // The microphone test's level callback travels as a channel.
        args[name] =
          name === 'onLevel' ? createChannel<number>(values[index] as (level: number) => void) : values[index];
      });
      return invoke(operation as CommandKey<'main'>, args as never);
    };
  }
  return api as unknown as DesktopApi;
}

/** An interface whose implementation is loaded on its first call (the fixture stays out of the shell's page). */
export function lazyDesktopApi(load: () => Promise<DesktopApi>): DesktopApi {
  let loaded: Promise<DesktopApi> | null = null;
  const api: Record<string, (...values: unknown[]) => Promise<unknown>> = {};
  for (const operation of Object.keys(OPERATION_PARAMETERS)) {
    api[operation] = async (...values: unknown[]) => {
      const target = (await (loaded ??= load())) as unknown as Record<string, (...v: unknown[]) => Promise<unknown>>;
      return target[operation](...values);
    };
  }
  return api as unknown as DesktopApi;
}
