// The widget page's live state: the snapshot store, the level connection, the
// page-global bridge, the animation and the error-mode presenter.
import { normalizeError, type AppError } from '$lib/errors/app-error';
import {
  WIDGET_AUDIO_CHANNEL_FAILED,
  WIDGET_AUDIO_UNAVAILABLE,
  WIDGET_LOAD_FAILED,
  WIDGET_SUBSCRIPTION_FAILED
} from '$lib/errors/fallbacks';
import { clearGlobalError, globalError } from '$lib/errors/global-error';
import { createChannel, invokeCommand, isInShell, subscribeEvent, type Channel } from '$lib/ipc/commands';
import type { WidgetAudioLevelSample, WidgetSnapshot } from '$lib/ipc/contract';
import {
  AUDIO_ERROR_DELAY_MS,
  BARS_FRAME_MS,
  INITIAL_SNAPSHOT,
  MOCK_STEP_MS,
  POLL_FAST_MS,
  POLL_SLOW_MS,
  WAVE_STEP_MS,
  createDebugCounters,
  emptyBars,
  isProcessing,
  isUsableBridgeSample,
  isValidSnapshot,
  mergeSnapshot,
  mockLevel,
  nextWaveStep,
  offerSample,
  pushLevel,
  waveBars,
  widgetPreview,
  type AudioDebugCounters,
  type LevelSource,
  type LevelState
} from './model';

export const SNAPSHOT_GLOBAL = '__VOXMERIN_WIDGET_SNAPSHOT__';
export const SNAPSHOT_EVENT = 'voxmerin-widget-snapshot';
export const LEVEL_EVENT = 'voxmerin-widget-audio-level';
export const LEVEL_READY_GLOBAL = '__VOXMERIN_WIDGET_AUDIO_LEVEL_READY__';
export const PENDING_LEVEL_GLOBAL = '__VOXMERIN_WIDGET_PENDING_AUDIO_LEVEL__';
export const DEBUG_GLOBAL = '__VOXMERIN_WIDGET_AUDIO_DEBUG__';
/** True once the page has drawn its visible look (the program waits for it before the first showing). */
export const WARMED_UP_GLOBAL = '__VOXMERIN_WIDGET_WARMED_UP__';

type PageGlobals = Record<string, unknown>;
const globals = () => window as unknown as PageGlobals;

interface LevelConnection {
  alive: boolean;
  channel: Channel<WidgetAudioLevelSample> | null;
  registrationId: number | null;
  unlisten: (() => void) | null;
  timer: ReturnType<typeof setTimeout> | null;
}

export class WidgetController {
  snapshot = $state.raw<WidgetSnapshot>(INITIAL_SNAPSHOT);
  bars = $state.raw<number[]>(emptyBars());
  initialError = $state.raw<AppError | null>(null);
  audioError = $state.raw<AppError | null>(null);
  loadError = $state.raw<AppError | null>(null);
  subscriptionFailed = $state(false);
  dismissed = $state.raw<AppError | null>(null);
  global = $state.raw<AppError | null>(null);

  readonly inShell: boolean;
  readonly audioMock: boolean;

  availabilityError = $derived(this.subscriptionFailed ? this.loadError : null);
  shownError = $derived(
    [this.global, this.initialError, this.audioError, this.availabilityError].find(
      (e): e is AppError => e !== null && e !== this.dismissed
    ) ?? null
  );

  #level: LevelState = { bars: emptyBars(), lastSequence: -1 };
  #waveStep = 0;
  #lastStepAt = -Infinity;
  #frame: number | null = null;
  #pollTimer: ReturnType<typeof setInterval> | null = null;
  #pollInterval = 0;
  #polling = false;
  #subscriptionGeneration = 0;
  #cleanups: (() => void)[] = [];
  #connection: LevelConnection | null = null;
  #presentSeq = 0;
  #presentChain: Promise<void> = Promise.resolve();
  #stopped = false;
  #preview: WidgetSnapshot | null = null;

  constructor(query: URLSearchParams) {
    this.inShell = isInShell();
    const preview = widgetPreview(query, this.inShell);
    this.audioMock = preview.audioMock;
    if (!this.inShell) {
      this.initialError = preview.initialError;
      this.#preview = preview.snapshot;
    }
  }

  get counters(): AudioDebugCounters {
    const g = globals();
    if (!g[DEBUG_GLOBAL]) g[DEBUG_GLOBAL] = createDebugCounters();
    return g[DEBUG_GLOBAL] as AudioDebugCounters;
  }

  mount(): void {
    this.#cleanups.push(globalError.subscribe((value) => (this.global = value)));
    if (this.#preview) this.#apply(this.snapshot, this.#preview);
    this.#startBridge();
    this.#startSnapshotStore();
  }

  destroy(): void {
    this.#stopped = true;
    for (const cleanup of this.#cleanups.splice(0)) cleanup();
    this.#setPoll(0);
    this.#disconnect();
    this.#stopAnimation();
    if (this.#barsTimer !== null) clearTimeout(this.#barsTimer);
    this.#barsTimer = null;
    this.loadError = null;
    this.subscriptionFailed = false;
    if (this.inShell) {
      invokeCommand('widget', 'setErrorMode', { enabled: false }).catch(() => {});
    }
  }

  // ---- snapshot store ------------------------------------------------------

  #startSnapshotStore(): void {
    const g = globals();
    if (isValidSnapshot(g[SNAPSHOT_GLOBAL])) this.#deliver(g[SNAPSHOT_GLOBAL] as WidgetSnapshot);
    const onSnapshot = (event: Event) => {
      const detail = (event as CustomEvent).detail;
      const snapshot = isValidSnapshot(detail) ? detail : globals()[SNAPSHOT_GLOBAL];
      if (isValidSnapshot(snapshot)) this.#deliver(snapshot);
    };
    window.addEventListener(SNAPSHOT_EVENT, onSnapshot);
    this.#cleanups.push(() => window.removeEventListener(SNAPSHOT_EVENT, onSnapshot));
    if (!this.inShell) return;

    void this.#poll(POLL_SLOW_MS);
    this.#setPoll(POLL_SLOW_MS);
    subscribeEvent('widget', 'snapshotChanged', (snapshot) => this.#deliver(snapshot))
      .then((unlisten) => {
        if (this.#stopped) return unlisten();
        this.#cleanups.push(unlisten);
        this.#subscriptionGeneration += 1;
        this.subscriptionFailed = false;
        this.#setPoll(POLL_SLOW_MS);
      })
      .catch((failure) => {
        const error = normalizeError(
          failure,
          { surface: 'widget', operation: 'widget_subscription' },
          WIDGET_SUBSCRIPTION_FAILED
        );
        console.error('Widget snapshot subscription failed', error);
        this.subscriptionFailed = true;
        this.#setPoll(POLL_FAST_MS);
      });
  }

  /** A snapshot pushed by the native side (event, window event or page global). */
  #deliver(snapshot: WidgetSnapshot): void {
    if (this.inShell && !this.#stopped) this.#setPoll(POLL_SLOW_MS);
    this.#accept(snapshot);
  }

  #setPoll(interval: number): void {
    if (interval === this.#pollInterval && this.#pollTimer) return;
    if (this.#pollTimer) clearInterval(this.#pollTimer);
    this.#pollTimer = null;
    this.#pollInterval = interval;
    if (interval > 0) this.#pollTimer = setInterval(() => void this.#poll(interval), interval);
  }

  async #poll(interval: number): Promise<void> {
    if (this.#polling) return;
    this.#polling = true;
    const generation = this.#subscriptionGeneration;
    try {
      const snapshot = await invokeCommand('widget', 'getSnapshot', undefined, { reportUnexpected: this.loadError === null });
      if (this.#stopped) return;
      this.loadError = null;
      if (
        interval === POLL_SLOW_MS &&
        generation === this.#subscriptionGeneration &&
        snapshot.revision > this.snapshot.revision
      ) {
        // The event stream missed an update.
        this.#setPoll(POLL_FAST_MS);
      }
      this.#accept(snapshot);
    } catch (failure) {
      if (this.#stopped || this.loadError) return;
      this.loadError = normalizeError(failure, { surface: 'widget', operation: 'widget_load' }, WIDGET_LOAD_FAILED);
      console.error('Widget snapshot load failed', this.loadError);
    } finally {
      this.#polling = false;
    }
  }

  // ---- reactions to the snapshot ------------------------------------------

  #accept(next: WidgetSnapshot): void {
    const current = this.snapshot;
    const merged = mergeSnapshot(current, next);
    if (merged !== current) this.#apply(current, merged);
  }

  #apply(current: WidgetSnapshot, merged: WidgetSnapshot): void {
    this.snapshot = merged;
    if (merged.status !== current.status || merged.audioLevelStreamId !== current.audioLevelStreamId) {
      this.#resetBars();
    }
    if (merged.status === 'hidden') this.#resetBars();
    this.#updateAnimation();
    if (this.inShell && merged.status === 'listening' && merged.audioLevelStreamId !== null) {
      this.#disconnect();
      this.#connect(merged.audioLevelStreamId);
    } else {
      this.#disconnect();
    }
    if (merged.latestAudioLevel) this.#offer(merged.latestAudioLevel, 'snapshot');
    if (merged.status === 'listening') this.#takePending();
  }

  #resetBars(): void {
    this.#level = { bars: emptyBars(), lastSequence: -1 };
    this.bars = this.#level.bars;
    this.#waveStep = 0;
  }

  #offer(sample: WidgetAudioLevelSample, source: LevelSource): void {
    const result = offerSample(
      this.#level,
      this.counters,
      sample,
      this.snapshot.audioLevelStreamId,
      source,
      performance.now(),
      Date.now()
    );
    if (result === 'applied') {
      this.#publishBars();
      this.audioError = null;
    }
  }

  #barsShownAt = -Infinity;
  #barsTimer: ReturnType<typeof setTimeout> | null = null;
  /**
   * Shows the levels applied so far, at most every BARS_FRAME_MS: each
   * showing redraws the widget, and the levels come twice as often.
   */
  #publishBars(): void {
    if (this.#barsTimer !== null) return;
    const wait = this.#barsShownAt + BARS_FRAME_MS - performance.now();
    const show = () => {
      this.#barsTimer = null;
      this.#barsShownAt = performance.now();
      this.bars = this.#level.bars;
    };
    if (wait <= 0) show();
    else this.#barsTimer = setTimeout(show, wait);
  }

  // ---- animation ------------------------------------------------------------

  #animating(): boolean {
    const status = this.snapshot.status;
    return isProcessing(status) || (status === 'listening' && !this.inShell && this.audioMock);
  }

  #updateAnimation(): void {
    if (!this.#animating()) return this.#stopAnimation();
    if (this.#frame !== null) return;
    const tick = (t: number) => {
      this.#frame = null;
      if (!this.#animating() || this.#stopped) return;
      if (isProcessing(this.snapshot.status)) {
        if (t - this.#lastStepAt >= WAVE_STEP_MS) {
          this.#lastStepAt = t;
          this.#waveStep = nextWaveStep(this.#waveStep);
          this.#level.bars = waveBars(this.#waveStep);
          this.bars = this.#level.bars;
        }
      } else if (t - this.#lastStepAt >= MOCK_STEP_MS) {
        this.#lastStepAt = t;
        this.#level.bars = pushLevel(this.#level.bars, Math.min(1, Math.max(0, mockLevel(t))));
        this.bars = this.#level.bars;
      }
      this.#frame = requestAnimationFrame(tick);
    };
    this.#frame = requestAnimationFrame(tick);
  }

  #stopAnimation(): void {
    if (this.#frame !== null) cancelAnimationFrame(this.#frame);
    this.#frame = null;
    this.#lastStepAt = -Infinity;
  }

  // ---- level connection -----------------------------------------------------

  #connect(streamId: number): void {
    const conn: LevelConnection = { alive: true, channel: null, registrationId: null, unlisten: null, timer: null };
    this.#connection = conn;
    const channel = createChannel<WidgetAudioLevelSample>((sample) => this.#offer(sample, 'channel'));
    conn.channel = channel;
    invokeCommand('widget', 'registerAudioLevelChannel', { channel })
      .then(({ registrationId }) => {
        if (!conn.alive) return this.#unregister(registrationId);
        conn.registrationId = registrationId;
        this.audioError = null;
      })
      .catch((failure) => {
        this.#countListenError();
        normalizeError(failure, { surface: 'widget', operation: 'audio_channel' }, WIDGET_AUDIO_CHANNEL_FAILED);
        console.warn('Widget audio channel failed; using fallback');
        if (!conn.alive) return;
        subscribeEvent('widget', 'audioLevel', (sample) => this.#offer(sample, 'event'))
          .then((unlisten) => {
            if (!conn.alive) return unlisten();
            conn.unlisten = unlisten;
          })
          .catch((fallbackFailure) => {
            this.#countListenError();
            const error = normalizeError(
              fallbackFailure,
              { surface: 'widget', operation: 'audio_event_fallback' },
              WIDGET_AUDIO_UNAVAILABLE
            );
            console.error('Widget audio fallback failed', error);
            if (!conn.alive) return;
            conn.timer = setTimeout(() => {
              conn.timer = null;
              if (conn.alive && this.#level.lastSequence < 0) this.audioError = error;
            }, AUDIO_ERROR_DELAY_MS);
          });
      });
    void streamId;
  }

  #disconnect(): void {
    const conn = this.#connection;
    if (!conn) return;
    this.#connection = null;
    conn.alive = false;
    if (conn.timer) clearTimeout(conn.timer);
    if (conn.channel) conn.channel.onmessage = () => {};
    if (conn.registrationId !== null) this.#unregister(conn.registrationId);
    conn.unlisten?.();
    this.audioError = null;
  }

  #unregister(registrationId: number): void {
    invokeCommand('widget', 'unregisterAudioLevelChannel', { registrationId }).catch(() => {});
  }

  #countListenError(): void {
    const counters = this.counters;
    counters.listenErrors = (counters.listenErrors as number) + 1;
  }

  // ---- page-global bridge ---------------------------------------------------

  #startBridge(): void {
    const g = globals();
    g[LEVEL_READY_GLOBAL] = true;
    const onLevel = (event: Event) => {
      const detail = (event as CustomEvent).detail;
      if (isUsableBridgeSample(detail) && this.snapshot.status === 'listening') this.#offer(detail, 'bridge');
    };
    window.addEventListener(LEVEL_EVENT, onLevel);
    this.#cleanups.push(() => {
      globals()[LEVEL_READY_GLOBAL] = false;
      window.removeEventListener(LEVEL_EVENT, onLevel);
    });
    this.#takePending();
  }

  #takePending(): void {
    const g = globals();
    const pending = g[PENDING_LEVEL_GLOBAL];
    if (this.snapshot.status !== 'listening' || !isUsableBridgeSample(pending)) return;
    delete g[PENDING_LEVEL_GLOBAL];
    this.#offer(pending, 'bridge');
  }

  // ---- error mode -----------------------------------------------------------

  /** Hands the shown error to the native side; only the newest request runs. */
  present(error: AppError | null): void {
    if (!this.inShell || this.#stopped) return;
    const seq = ++this.#presentSeq;
    this.#presentChain = this.#presentChain.then(async () => {
      if (seq !== this.#presentSeq) return;
      try {
        await invokeCommand('widget', 'setErrorMode', { enabled: error !== null });
      } catch (failure) {
        console.error('Widget error mode failed', failure);
        if (!error || seq !== this.#presentSeq) return;
        try {
          await invokeCommand('widget', 'presentError', { error });
        } catch (presentFailure) {
          console.error('Widget native error presentation failed', presentFailure);
        }
      }
    });
  }

  dismiss(): void {
    const shown = this.shownError;
    if (!shown) return;
    this.dismissed = shown;
    if (shown === this.global) clearGlobalError();
    if (shown === this.initialError) this.initialError = null;
    if (shown === this.audioError) this.audioError = null;
  }
}
