// The save timer of a section that saves by itself: edits schedule a save,
// a schedule while a save runs only leaves the wish for one more.

export interface AutosaveHooks {
  /** Nothing is ever scheduled (the visual fixture saves nothing). */
  disabled: boolean;
  saving(): boolean;
  fire(): void;
}

export class Autosave {
  /** A save was asked for while one ran. */
  wished = false;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #hooks: AutosaveHooks;

  constructor(hooks: AutosaveHooks) {
    this.#hooks = hooks;
  }

  get scheduled(): boolean {
    return this.#timer !== null;
  }

  schedule(delay: number): void {
    if (this.#hooks.disabled) return;
    if (this.#hooks.saving()) {
      this.wished = true;
      return;
    }
    this.cancel();
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.#hooks.fire();
    }, delay);
  }

  cancel(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }
}

/** Typing is saved this long after the last change; other edits at once. */
export const TYPING_SAVE_DELAY_MS = 500;
