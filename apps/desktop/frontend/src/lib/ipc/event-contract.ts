// The events the native side sends to each page: the page's name for each,
// its native name and the TypeScript shape of its payload.
import type { AppUpdateSnapshot, FilesSnapshot, HistoryResult, JsonValue, SurfaceName } from './contract.generated';
import type { NotificationSnapshot, WidgetAudioLevelSample, WidgetSnapshot } from './declared';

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

export interface SurfaceEvents {
  main: MainEvents;
  widget: WidgetEvents;
  notification: NotificationEvents;
}

export type EventKey<S extends SurfaceName> = keyof SurfaceEvents[S] & string;
export type EventPayload<S extends SurfaceName, K extends EventKey<S>> = SurfaceEvents[S][K] extends Ev<string, infer P>
  ? P
  : never;

type NameTable<T> = { [K in keyof T]: T[K] extends { name: infer N } ? N : never };

export const EventContract: { [S in SurfaceName]: NameTable<SurfaceEvents[S]> } = {
  main: {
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
  },
  widget: { snapshotChanged: 'widget-state', audioLevel: 'widget-audio-level' },
  notification: { snapshotChanged: 'notification-state' }
};
