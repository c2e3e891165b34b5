// The main window page's interface to the native side: one method per
// operation of the `main` surface. ShellDesktopApi calls the shell's commands;
// FixtureDesktopApi (./fixture) answers the same methods inside the page.
import { createChannel, invokeCommand } from '$lib/ipc/commands';
import { CommandContract } from '$lib/ipc/contract';
import type { Channel } from '$lib/ipc/bridge';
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
  TranscriptExportFormat,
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
  exportFile(id: string, format: TranscriptExportFormat): Promise<Json>;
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

/** The commands of the main surface that the page-wide layers call themselves (error reports, error details). */
const PAGE_WIDE_COMMANDS = [
  'getMonitoringId',
  'requestErrorDetails',
  'getPendingErrorDetails',
  'acknowledgeErrorDetails',
  'retainErrorDetails'
] as const satisfies readonly CommandKey<'main'>[];

/** The parameter names of each operation: the keys of its command's argument object, from the native table. */
export const OPERATION_PARAMETERS = Object.fromEntries<readonly string[]>(
  Object.entries(CommandContract.main.arguments).filter(([key]) => !(PAGE_WIDE_COMMANDS as readonly string[]).includes(key))
) as { [K in DesktopOperation]: readonly string[] };

// The type check holds the operations to the contract: one per command of the
// main surface apart from the page-wide ones, each taking its command's
// argument values in the order of the native table's keys (a page callback
// stands for a channel), so a command or key added, renamed or moved there
// shows here.
type MainArguments = (typeof CommandContract)['main']['arguments'];
type PageValue<T> = T extends Channel<infer M> ? (message: M) => void : T;
type ValuesOf<Keys extends readonly string[], Args> = {
  -readonly [I in keyof Keys]: Keys[I] extends keyof Args ? PageValue<Args[Keys[I]]> : never;
};
type ArgumentValues<K extends DesktopOperation> = ValuesOf<MainArguments[K], NonNullable<CommandArgs<'main', K>>>;
type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
type Checks = { [K in DesktopOperation]: Same<Parameters<DesktopApi[K]>, ArgumentValues<K>> } & {
  operations: Same<DesktopOperation, Exclude<CommandKey<'main'>, (typeof PAGE_WIDE_COMMANDS)[number]>>;
};
/** The operations that break the contract (the type check names them). */
type Broken = { [K in keyof Checks]: Checks[K] extends true ? never : K }[keyof Checks];
const contractHolds: [Broken] extends [never] ? true : Broken = true;
void contractHolds;

type Invoke = <K extends CommandKey<'main'>>(key: K, args?: CommandArgs<'main', K>) => Promise<CommandResult<'main', K>>;

/** Builds the shell's interface: each method sends its command with its parameters as one object. */
export function createShellDesktopApi(invoke: Invoke = (key, args) => invokeCommand('main', key, args)): DesktopApi {
  const api: Record<string, (...values: unknown[]) => Promise<unknown>> = {};
  for (const [operation, names] of Object.entries(OPERATION_PARAMETERS)) {
    api[operation] = (...values: unknown[]) => {
      if (names.length === 0) return invoke(operation as CommandKey<'main'>);
      const args: Record<string, unknown> = {};
      names.forEach((name, index) => {
        // The microphone test's level callback travels as a channel.
        args[name] = name === 'onLevel' ? createChannel<number>(values[index] as (level: number) => void) : values[index];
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
