// The sidebar's small pieces of logic: the version link's click gesture and
// the daily support hint.

export const GESTURE_WINDOW_MS = 3000;
export const GESTURE_CLICKS = 10;
export const VERSION_MESSAGE_MS = 1600;
export const CHANNEL_MESSAGE_MS = 3200;
export const HINT_DELAY_MS = 250;
export const HINT_STORAGE_KEY = 'voxmerin:support-hint-last-shown-on';

/**
 * Clicks on the version: a click copies the version, except the tenth click
 * within 3 s, which switches the update channel and forgets the clicks.
 */
export class VersionClicks {
  #times: number[] = [];

  click(now: number): 'copy' | 'switch' {
    this.#times = this.#times.filter((t) => now - t <= GESTURE_WINDOW_MS);
    if (this.#times.length === GESTURE_CLICKS - 1) {
      this.#times = [];
      return 'switch';
    }
    this.#times.push(now);
    return 'copy';
  }
}

export function channelMessage(preview: boolean): string {
  return preview ? 'Теперь вы получаете preview-версии приложения' : 'Теперь вы получаете стабильные версии приложения';
}

/** The local date as yyyy-mm-dd. */
export function localDate(now: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

/** Whether the support hint is due today; remembers today when it is. Without storage it is always due. */
export function supportHintDue(storage: () => Storage, now: Date): boolean {
  try {
    const store = storage();
    const today = localDate(now);
    if (store.getItem(HINT_STORAGE_KEY) === today) return false;
    store.setItem(HINT_STORAGE_KEY, today);
    return true;
  } catch {
    return true;
  }
}
