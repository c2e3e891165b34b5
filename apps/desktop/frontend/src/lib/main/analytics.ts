// Usage analytics of the main window through a web analytics counter's tag
// interface (its page function `ym`). Off unless the build turns it on and
// names a counter id and the counter script's address.
import type { SectionId } from '$lib/ipc/contract';
import { sectionAddress } from './sections';

export interface AnalyticsSettings {
  enabled: boolean;
  counterId: string | undefined;
  scriptUrl: string | undefined;
  /** The build's version string, reported with the start goal. */
  appVersion: string;
}

type TagFunction = ((...args: unknown[]) => void) & { a?: unknown[][]; l?: number };
type CounterWindow = { ym?: TagFunction };

export const SCRIPT_MARK = 'data-voxmerin-metrika';

/** The counter id when the analytics may start: a positive safe integer. */
export function counterIdOf(settings: AnalyticsSettings): number | null {
  if (!settings.enabled || !settings.scriptUrl?.trim()) return null;
  const text = settings.counterId?.trim() ?? '';
  const id = Number(text);
  return /^\d+$/.test(text) && Number.isSafeInteger(id) && id > 0 ? id : null;
}

export class Analytics {
  #win: CounterWindow;
  #doc: Document;
  #settings: AnalyticsSettings;
  #id: number | null = null;
  #address = '#/';

  constructor(win: CounterWindow, doc: Document, settings: AnalyticsSettings) {
    this.#win = win;
    this.#doc = doc;
    this.#settings = settings;
  }

  get started(): boolean {
    return this.#id !== null;
  }

  /** Starts the counter once and reports the first page hit; false when it may not start. */
  start(active: SectionId): boolean {
    if (this.#id !== null) return true;
    const id = counterIdOf(this.#settings);
    if (id === null) return false;
    if (typeof this.#win.ym !== 'function') {
      // A command queue until the counter script takes over.
      const queue: TagFunction = (...args: unknown[]) => {
        (queue.a ??= []).push(args);
      };
      queue.l = Date.now();
      this.#win.ym = queue;
    }
    if (!this.#doc.head.querySelector(`script[${SCRIPT_MARK}]`)) {
      const script = this.#doc.createElement('script');
      script.async = true;
      script.src = this.#settings.scriptUrl!.trim();
      script.setAttribute(SCRIPT_MARK, '');
      this.#doc.head.appendChild(script);
    }
    this.#id = id;
    this.#call('init', {
      clickmap: true,
      trackLinks: true,
      accurateTrackBounce: true,
      ecommerce: 'dataLayer',
      defer: true,
      sendTitle: false
    });
    this.#address = sectionAddress(active);
    this.#call('hit', this.#address);
    this.goal('app_started', { app_version: this.#settings.appVersion });
    return true;
  }

  /** A page hit for a newly active section, with the previous address as referer. */
  hit(section: SectionId): void {
    if (this.#id === null) return;
    const next = sectionAddress(section);
    this.#call('hit', next, { referer: this.#address });
    this.#address = next;
  }

  goal(name: string, params?: Record<string, unknown>): void {
    if (this.#id === null) return;
    if (params) this.#call('reachGoal', name, params);
    else this.#call('reachGoal', name);
  }

  #call(command: string, ...args: unknown[]): void {
    try {
      this.#win.ym?.(this.#id, command, ...args);
    } catch {
      // the counter's own failures never reach the page
    }
  }
}
