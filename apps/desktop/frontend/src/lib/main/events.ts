// The main window's event subscriptions. Inside the shell each one listens to
// its named event; outside, the events that have a browser window event
// listen to that (its `detail` is the payload) and the others do nothing.
import { subscribeEvent } from '$lib/ipc/commands';
import type { EventKey, EventPayload } from '$lib/ipc/contract';

type MainEventKey = EventKey<'main'>;

export const WINDOW_EVENTS: Partial<Record<MainEventKey, string>> = {
  homeChanged: 'voxmerin-desktop-home-changed',
  filesChanged: 'voxmerin-desktop-files-changed',
  recognitionCompleted: 'voxmerin-desktop-recognition-completed',
  updateChanged: 'voxmerin-desktop-update-changed',
  updateDialogRequested: 'voxmerin-desktop-update-dialog-requested',
  sectionRequested: 'voxmerin-desktop-section-requested',
  quickAddReplacementRequested: 'voxmerin-quick-add-replacement-requested'
};

/** Browser window events of the offline fixture (requests to it, and what it reports). */
export const FIXTURE_EVENTS = {
  quickAddRequest: 'voxmerin-quick-add-replacement-fixture',
  updateBlocked: 'voxmerin-desktop-update-blocked-fixture',
  legacyFolderOpened: 'voxmerin-legacy-folder-opened-fixture',
  replacementsSave: 'voxmerin-replacements-save-fixture',
  systemTargetOpened: 'voxmerin-desktop-system-target-opened-fixture',
  updateDialogOpen: 'voxmerin-desktop-update-dialog-open-fixture'
} as const;

export type Unsubscribe = () => void;

export interface MainEventSource {
  subscribe<K extends MainEventKey>(key: K, handler: (payload: EventPayload<'main', K>) => void): Promise<Unsubscribe>;
}

export function shellEventSource(): MainEventSource {
  return { subscribe: (key, handler) => subscribeEvent('main', key, handler) };
}

export function windowEventSource(target: EventTarget = window): MainEventSource {
  return {
    async subscribe(key, handler) {
      const name = WINDOW_EVENTS[key];
      if (!name) return () => {};
      const listener = (event: Event) => handler((event as CustomEvent).detail);
      target.addEventListener(name, listener);
      return () => target.removeEventListener(name, listener);
    }
  };
}

export function dispatchWindowEvent(target: EventTarget, name: string, detail?: unknown): void {
  target.dispatchEvent(new CustomEvent(name, { detail }));
}
