// A still page for visual review (the offline fixture's `visual_fixture=1`):
// the sections then save, move and report nothing, and each shows the fixed
// state the review asks for. The fixture builds the review from the page's
// `variant` (fixture/visual-review.ts); in the program there is none.
import type { AutoreplaceState } from './autoreplace/state.svelte';
import type { CommandsStore } from './commands/store';
import type { HistoryStore } from './history/store';

export interface VisualReview {
  frame: FrameReview;
  sidebar: SidebarReview;
  overview: OverviewReview;
  history: HistoryReview;
  commands: CommandsReview;
  autoreplace: AutoreplaceReview;
  files: FilesReview;
}

/** A dialog the review shows over the frame as a still picture. */
export type ReviewDialog = 'init-error' | 'update-available' | 'update-downloading';

export interface FrameReview {
  /** The dictation hint, shown with this text. */
  hintText: string | null;
  dropOverlay: boolean;
  dialog: ReviewDialog | null;
}

export interface SidebarReview {
  menuOpen: boolean;
  hintShown: boolean;
}

export interface OverviewReview {
  resetOpen: boolean;
  resetBusy: boolean;
  headerDisabled: boolean;
}

export interface HistoryReview {
  clearOpen: boolean;
  clearBusy: boolean;
  /** Once the entries are in. */
  show(store: HistoryStore): void;
}

/** What the Commands section lets a review do once its commands are in. */
export interface CommandsView {
  store: CommandsStore;
  openHelp(): void;
  openReset(): void;
  askDelete(id: string): void;
  openSettings(id: string): void;
  openAiSettings(): void;
  openAiInstructions(): void;
  showAiResult(): void;
}

export interface CommandsReview {
  show(view: CommandsView): void;
}

/** What the Autoreplacement section lets a review do once its rules are in. */
export interface AutoreplaceView {
  model: AutoreplaceState;
  askDelete(id: string): void;
  openFirstKindSelect(): void;
}

export interface AutoreplaceReview {
  resetOpen: boolean;
  helpOpen: boolean;
  show(view: AutoreplaceView): void;
}

export interface FilesReview {
  /** The queue shown with every action disabled. */
  frozen: boolean;
}
