// The widget's pure logic: snapshot validity and merging, the level bars, the
// processing wave, the browser preview and the audio debug counters.
import type { AppError } from '$lib/errors/app-error';
import type { WidgetAudioLevelSample, WidgetSnapshot, WidgetStatus } from '$lib/ipc/contract';

export const BAR_COUNT = 35;
export const WAVE_STEPS = 40;
export const WAVE_STEP_MS = 36;
export const WAVE_CREST = [0.18, 0.36, 0.78, 0.5, 0.26];
export const MOCK_STEP_MS = 54;
export const POLL_SLOW_MS = 2000;
export const POLL_FAST_MS = 200;
export const AUDIO_ERROR_DELAY_MS = 800;

export const STATUSES: readonly WidgetStatus[] = ['hidden', 'preparing', 'listening', 'recognizing', 'ai-processing'];

export const INITIAL_SNAPSHOT: WidgetSnapshot = {
  revision: 0,
  status: 'hidden',
  audioLevelStreamId: null,
  latestAudioLevel: null
};

export type LevelSource = 'event' | 'bridge' | 'channel' | 'snapshot';

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;
const safeWhole = (v: unknown): v is number => typeof v === 'number' && Number.isSafeInteger(v) && v >= 0;

export function isValidSample(v: unknown, streamId: number | null): v is WidgetAudioLevelSample {
  if (!isObj(v) || streamId === null) return false;
  return (
    safeWhole(v.sequence) &&
    v.streamId === streamId &&
    typeof v.barLevel === 'number' &&
    Number.isFinite(v.barLevel) &&
    v.barLevel >= 0 &&
    v.barLevel <= 1 &&
    typeof v.voiceActive === 'boolean' &&
    (v.emittedAtMs === undefined || safeWhole(v.emittedAtMs))
  );
}

export function isValidSnapshot(v: unknown): v is WidgetSnapshot {
  if (!isObj(v)) return false;
  const stream = v.audioLevelStreamId;
  return (
    safeWhole(v.revision) &&
    STATUSES.includes(v.status as WidgetStatus) &&
    (stream === null || safeWhole(stream)) &&
    (v.latestAudioLevel === null || isValidSample(v.latestAudioLevel, stream as number | null))
  );
}

/** A sample from the page-global bridge is usable with finite numbers and a boolean. */
export function isUsableBridgeSample(v: unknown): v is WidgetAudioLevelSample {
  if (!isObj(v)) return false;
  const finite = (x: unknown) => typeof x === 'number' && Number.isFinite(x);
  return (
    finite(v.sequence) &&
    finite(v.streamId) &&
    finite(v.barLevel) &&
    typeof v.voiceActive === 'boolean' &&
    (v.emittedAtMs === undefined || finite(v.emittedAtMs))
  );
}

/** The snapshot to keep after `next` arrives. */
export function mergeSnapshot(current: WidgetSnapshot, next: WidgetSnapshot): WidgetSnapshot {
  if (next.revision > current.revision) return next;
  if (next.revision < current.revision) return current;
  if (next.status !== current.status || next.audioLevelStreamId !== current.audioLevelStreamId) return current;
  const sample = next.latestAudioLevel;
  const currentSequence = current.latestAudioLevel?.sequence ?? -1;
  if (sample && sample.streamId === next.audioLevelStreamId && sample.sequence > currentSequence) return next;
  return current;
}

export function statusLabel(status: WidgetStatus, errorMode: boolean): string {
  if (errorMode) return 'Недоступно';
  switch (status) {
    case 'preparing':
      return 'Подготовка...';
    case 'listening':
      return 'Слушаю...';
    case 'recognizing':
      return 'Распознаю...';
    case 'ai-processing':
      return 'Думаю...';
    default:
      return '';
  }
}

export const emptyBars = (): number[] => new Array(BAR_COUNT).fill(0);

/** Every bar takes its right neighbour's level; the rightmost takes the new one. */
export function pushLevel(bars: readonly number[], level: number): number[] {
  return [...bars.slice(1), level];
}

/** The bars at a step of the processing wave. */
export function waveBars(step: number): number[] {
  const bars = emptyBars();
  WAVE_CREST.forEach((level, i) => {
    const index = step - 5 + i;
    if (index >= 0 && index < BAR_COUNT) bars[index] = level;
  });
  return bars;
}

export const nextWaveStep = (step: number) => (step + 1) % WAVE_STEPS;

export const barScale = (level: number) => Math.min(13, Math.max(2, 2 + 11 * level)) / 13;
export const barOpacity = (level: number) => 0.52 + 0.48 * level;
/** The bars show the levels received so far at most this often. */
export const BARS_FRAME_MS = 100;
/**
 * The listening dot's ring at `t` ms into its 1 s cycle: it grows from the
 * dot's size to twice that while fading from 0.75 to nothing, reaching both
 * at 75 % of the cycle (cubic-bezier(0, 0, .2, 1)), and stays so until the
 * cycle ends. The page draws it with the bars and at least every
 * RING_STEP_MS, 10 times a second: a ring animated by the page on
 * every display frame kept the widget's web process and the program's
 * drawing busy, a third of a core, for the whole recording.
 */
export function ringAt(t: number): { scale: number; opacity: number } {
  const phase = (((t % RING_CYCLE_MS) + RING_CYCLE_MS) % RING_CYCLE_MS) / RING_CYCLE_MS;
  if (phase >= 0.75) return { scale: 2, opacity: 0 };
  const eased = easeOut(phase / 0.75);
  return { scale: 1 + eased, opacity: 0.75 * (1 - eased) };
}
export const RING_CYCLE_MS = 1000;
/** The ring is drawn at least this often while listening, levels or not. */
export const RING_STEP_MS = 100;

// cubic-bezier(0, 0, 0.2, 1) at progress x: solves x(s) for s by bisection.
function easeOut(x: number): number {
  const bezier = (s: number, p1: number, p2: number) => 3 * (1 - s) * (1 - s) * s * p1 + 3 * (1 - s) * s * s * p2 + s * s * s;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 30; i += 1) {
    const mid = (lo + hi) / 2;
    if (bezier(mid, 0, 0.2) < x) lo = mid;
    else hi = mid;
  }
  return bezier((lo + hi) / 2, 0, 1);
}

export const mockLevel = (t: number) => 0.38 + 0.24 * Math.sin(t / 190) + 0.12 * Math.sin(t / 73);

export const isProcessing = (status: WidgetStatus) => status === 'recognizing' || status === 'ai-processing';

// ---- browser preview --------------------------------------------------------

export const WIDGET_FIXTURE_ERROR: AppError = {
  code: 'widget_fixture_failed',
  kind: 'unexpected',
  message: 'В интерфейсе произошла непредвиденная ошибка.',
  recovery: 'Перезапустите Voxmerin.',
  eventId: 'widget-fixture-event-id'
};

export interface WidgetPreview {
  snapshot: WidgetSnapshot;
  audioMock: boolean;
  initialError: AppError | null;
}

export function widgetPreview(query: URLSearchParams, inShell: boolean): WidgetPreview {
  const raw = query.get('widget_status');
  const status: WidgetStatus = STATUSES.includes(raw as WidgetStatus) ? (raw as WidgetStatus) : 'hidden';
  const streamId = status === 'listening' ? 1 : null;
  const levelText = query.get('widget_level');
  const level = levelText === null ? NaN : Number(levelText);
  const latestAudioLevel =
    streamId !== null && levelText !== null && levelText.trim() !== '' && Number.isFinite(level)
      ? // the page takes a sample without emittedAtMs (the native side always writes it)
        ({
          sequence: 1,
          streamId,
          barLevel: level,
          voiceActive: query.get('widget_voice_active') !== 'false'
        } as WidgetAudioLevelSample)
      : null;
  const mock = query.get('widget_audio_mock');
  return {
    snapshot: { revision: 0, status, audioLevelStreamId: streamId, latestAudioLevel },
    audioMock: mock === null ? !inShell : mock !== 'false',
    initialError: query.get('widget_error') === '1' ? { ...WIDGET_FIXTURE_ERROR } : null
  };
}

// ---- audio debug counters ---------------------------------------------------

export interface AudioDebugCounters {
  [key: string]: number | string | null;
}

const SOURCE_NAME: Record<LevelSource, string> = { event: 'Event', bridge: 'Bridge', channel: 'Channel', snapshot: 'Snapshot' };

export function createDebugCounters(): AudioDebugCounters {
  const counters: AudioDebugCounters = {
    droppedLevels: 0,
    staleLevels: 0,
    listenErrors: 0,
    lastAppliedSequence: null,
    lastAppliedDeltaMs: null,
    lastBackendLatencyMs: null,
    maxBackendLatencyMs: null,
    lastAppliedAt: null,
    lastAppliedSource: null
  };
  for (const name of Object.values(SOURCE_NAME)) {
    counters[`${name.toLowerCase()}Levels`] = 0;
    counters[`applied${name}Levels`] = 0;
    counters[`last${name}Sequence`] = null;
    counters[`last${name}DeltaMs`] = null;
    counters[`last${name}At`] = null;
  }
  return counters;
}

export interface LevelState {
  bars: number[];
  lastSequence: number;
}

export type OfferResult = 'applied' | 'dropped' | 'stale';

/**
 * Offers one sample for the expected stream: counts it, and applies it when it
 * belongs to that stream and is newer than the last applied one.
 */
export function offerSample(
  state: LevelState,
  counters: AudioDebugCounters,
  sample: WidgetAudioLevelSample,
  expectedStream: number | null,
  source: LevelSource,
  nowMonotonic: number,
  nowEpoch: number
): OfferResult {
  const name = SOURCE_NAME[source];
  const key = name.toLowerCase();
  counters[`${key}Levels`] = (counters[`${key}Levels`] as number) + 1;
  counters[`last${name}Sequence`] = sample.sequence;
  const lastAt = counters[`last${name}At`];
  counters[`last${name}DeltaMs`] = typeof lastAt === 'number' ? nowMonotonic - lastAt : null;
  counters[`last${name}At`] = nowMonotonic;
  if (sample.streamId !== expectedStream) {
    counters.droppedLevels = (counters.droppedLevels as number) + 1;
    return 'dropped';
  }
  if (sample.sequence <= state.lastSequence) {
    counters.staleLevels = (counters.staleLevels as number) + 1;
    return 'stale';
  }
  state.lastSequence = sample.sequence;
  state.bars = pushLevel(state.bars, sample.barLevel);
  counters[`applied${name}Levels`] = (counters[`applied${name}Levels`] as number) + 1;
  counters.lastAppliedSequence = sample.sequence;
  const appliedAt = counters.lastAppliedAt;
  counters.lastAppliedDeltaMs = typeof appliedAt === 'number' ? nowMonotonic - appliedAt : null;
  counters.lastAppliedAt = nowMonotonic;
  counters.lastAppliedSource = source;
  if (typeof sample.emittedAtMs === 'number') {
    const latency = Math.max(0, nowEpoch - sample.emittedAtMs);
    counters.lastBackendLatencyMs = latency;
    const max = counters.maxBackendLatencyMs;
    counters.maxBackendLatencyMs = typeof max === 'number' ? Math.max(max, latency) : latency;
  }
  return 'applied';
}
