// When the Commands section saves: typing 500 ms after the last change, other
// edits at once, one save at a time with the wish for one more, and the drag.
import { Autosave, TYPING_SAVE_DELAY_MS } from '../autosave';
import type { CommandsStore } from './store';

export class CommandsSaver {
  /** The last save failed unexpectedly with edits still unsaved: the error dialog offers to save again. */
  retry = $state(false);
  #store: CommandsStore;
  #autosave: Autosave;
  #scheduledBeforeDrag = false;

  constructor(store: CommandsStore, still: boolean) {
    this.#store = store;
    this.#autosave = new Autosave({
      disabled: still,
      saving: () => store.state.saving,
      fire: () => {
        if (store.state.dirty && !store.state.loading) void this.saveNow();
      }
    });
  }

  schedule(delay: number = TYPING_SAVE_DELAY_MS): void {
    this.#autosave.schedule(delay);
  }

  async saveNow(): Promise<void> {
    const store = this.#store;
    if (store.state.saving) {
      this.#autosave.wished = true;
      return;
    }
    this.#autosave.cancel();
    this.retry = false;
    this.#autosave.wished = false;
    const outcome = await store.save();
    const { dirty, error } = store.state;
    const wished = this.#autosave.wished;
    this.retry = outcome === 'failed' && error?.kind === 'unexpected' && dirty;
    if (outcome === 'saved' && (wished || dirty)) this.schedule(0);
    else if (outcome === 'failed' && wished && dirty) this.schedule(0);
  }

  dragStarted(): void {
    this.#scheduledBeforeDrag = this.#autosave.scheduled;
    this.#autosave.cancel();
  }

  dragEnded(changed: boolean): void {
    if (changed || this.#scheduledBeforeDrag) this.schedule(0);
    this.#scheduledBeforeDrag = false;
  }

  /** Before a reload or a reset: nothing scheduled, no retry. */
  stop(): void {
    this.#autosave.cancel();
    this.retry = false;
  }
}
