import { describe, expect, it } from 'vitest';
import type { WidgetAudioLevelSample, WidgetSnapshot } from '../../src/lib/ipc/contract';
import {
  BAR_COUNT,
  createDebugCounters,
  emptyBars,
  isUsableBridgeSample,
  isValidSnapshot,
  mergeSnapshot,
  offerSample,
  statusLabel,
  waveBars,
  widgetPreview,
  barScale,
  barOpacity,
  ringAt
} from '../../src/lib/widget/model';

// Without emittedAtMs, which the page takes as optional (the native side always writes it).
const sample = (sequence: number, streamId = 7, barLevel = 0.5) =>
  ({ sequence, streamId, barLevel, voiceActive: true }) as WidgetAudioLevelSample;
const snap = (revision: number, over: Partial<WidgetSnapshot> = {}): WidgetSnapshot => ({
  revision,
  status: 'listening',
  audioLevelStreamId: 7,
  latestAudioLevel: null,
  ...over
});

describe('mergeSnapshot', () => {
  const current = snap(5, { latestAudioLevel: sample(10) });
  it.each([
    ['a higher revision replaces', snap(6, { status: 'hidden', audioLevelStreamId: null }), 'next'],
    ['a lower revision is ignored', snap(4, { latestAudioLevel: sample(99) }), 'current'],
    ['same revision, other status is ignored', snap(5, { status: 'recognizing', latestAudioLevel: sample(11) }), 'current'],
    ['same revision, other stream is ignored', snap(5, { audioLevelStreamId: 8, latestAudioLevel: sample(11, 8) }), 'current'],
    ['same revision with a newer sample replaces', snap(5, { latestAudioLevel: sample(11) }), 'next'],
    ['same revision with an older sample is ignored', snap(5, { latestAudioLevel: sample(9) }), 'current'],
    ['same revision with the same sample is ignored', snap(5, { latestAudioLevel: sample(10) }), 'current'],
    ['same revision without a sample is ignored', snap(5), 'current']
  ])('%s', (_, next, which) => {
    expect(mergeSnapshot(current, next)).toBe(which === 'next' ? next : current);
  });
  it('a first sample on a snapshot without one replaces it', () => {
    const next = snap(5, { latestAudioLevel: sample(0) });
    expect(mergeSnapshot(snap(5), next)).toBe(next);
  });
});

describe('validity', () => {
  it.each([
    [snap(0), true],
    [snap(1, { latestAudioLevel: sample(1) }), true],
    [snap(1, { latestAudioLevel: { ...sample(1), emittedAtMs: 1700000000000 } }), true],
    [snap(-1), false],
    [snap(1.5), false],
    [{ ...snap(1), status: 'sleeping' }, false],
    [snap(1, { audioLevelStreamId: null, latestAudioLevel: sample(1) }), false],
    [snap(1, { latestAudioLevel: sample(1, 8) }), false],
    [snap(1, { latestAudioLevel: sample(1, 7, 1.2) }), false],
    [snap(1, { latestAudioLevel: { ...sample(1), voiceActive: 'yes' as never } }), false],
    [snap(1, { latestAudioLevel: { ...sample(1), emittedAtMs: -5 } }), false],
    [null, false]
  ])('snapshot %#', (value, valid) => {
    expect(isValidSnapshot(value)).toBe(valid);
  });

  it.each([
    [sample(1), true],
    [{ ...sample(1), barLevel: 1.5 }, true], // the bridge only asks for finite numbers
    [{ ...sample(1), barLevel: Number.NaN }, false],
    [{ ...sample(1), voiceActive: undefined }, false],
    [{ ...sample(1), emittedAtMs: Infinity }, false]
  ])('bridge sample %#', (value, usable) => {
    expect(isUsableBridgeSample(value)).toBe(usable);
  });
});

describe('offerSample', () => {
  it('shifts the bars left and counts by source; drops other streams and stale sequences', () => {
    const state = { bars: emptyBars(), lastSequence: -1 };
    const counters = createDebugCounters();
    const results = [
      offerSample(state, counters, sample(1, 7, 0.2), 7, 'channel', 100, 1000),
      offerSample(state, counters, sample(2, 7, 0.9), 7, 'event', 120, 1000),
      offerSample(state, counters, sample(3, 8, 0.5), 7, 'channel', 140, 1000),
      offerSample(state, counters, sample(2, 7, 0.5), 7, 'bridge', 160, 1000),
      offerSample(state, counters, { ...sample(4, 7, 0.4), emittedAtMs: 990 }, 7, 'snapshot', 180, 1000)
    ];
    expect(results).toEqual(['applied', 'applied', 'dropped', 'stale', 'applied']);
    expect(state.bars.slice(-3)).toEqual([0.2, 0.9, 0.4]);
    expect(state.bars).toHaveLength(BAR_COUNT);
    expect(state.lastSequence).toBe(4);
    expect(counters).toMatchObject({
      channelLevels: 2,
      appliedChannelLevels: 1,
      eventLevels: 1,
      bridgeLevels: 1,
      appliedBridgeLevels: 0,
      droppedLevels: 1,
      staleLevels: 1,
      lastChannelDeltaMs: 40,
      lastAppliedSequence: 4,
      lastAppliedSource: 'snapshot',
      lastAppliedDeltaMs: 60,
      lastBackendLatencyMs: 10,
      maxBackendLatencyMs: 10
    });
  });
});

describe('processing wave', () => {
  it.each([
    [0, {}],
    [1, { 0: 0.26 }],
    [5, { 0: 0.18, 1: 0.36, 2: 0.78, 3: 0.5, 4: 0.26 }],
    [39, { 34: 0.18 }]
  ])('step %i', (step, lit) => {
    const expected = emptyBars();
    for (const [i, v] of Object.entries(lit)) expected[Number(i)] = v as number;
    expect(waveBars(step)).toEqual(expected);
  });

  it.each([
    [0, 2 / 13, 0.52],
    [1, 1, 1],
    [0.5, 7.5 / 13, 0.76]
  ])('bar geometry at %s', (level, scale, opacity) => {
    expect(barScale(level)).toBeCloseTo(scale);
    expect(barOpacity(level)).toBeCloseTo(opacity);
  });
});

describe('listening ring', () => {
  // The ring grows from the dot to twice its size while fading, done at 75 %
  // of its 1 s cycle and then still until the cycle starts again.
  it.each([
    [0, 1, 0.75],
    [1000, 1, 0.75],
    [2000, 1, 0.75],
    [750, 2, 0],
    [900, 2, 0],
    [-250, 2, 0]
  ])('at %i ms', (t, scale, opacity) => {
    expect(ringAt(t).scale).toBeCloseTo(scale);
    expect(ringAt(t).opacity).toBeCloseTo(opacity);
  });

  it('eases out: most of the growth early, steadily on, fading as it grows', () => {
    const steps = [0, 75, 150, 300, 450, 600, 749].map(ringAt);
    for (let i = 1; i < steps.length; i += 1) {
      expect(steps[i].scale).toBeGreaterThan(steps[i - 1].scale);
      expect(steps[i].opacity).toBeLessThan(steps[i - 1].opacity);
      expect(steps[i].opacity).toBeCloseTo(0.75 * (2 - steps[i].scale));
    }
    expect(ringAt(375).scale).toBeGreaterThan(1.75);
  });
});

describe('labels and preview', () => {
  it.each([
    ['hidden', false, ''],
    ['preparing', false, 'Подготовка...'],
    ['listening', false, 'Слушаю...'],
    ['recognizing', false, 'Распознаю...'],
    ['ai-processing', false, 'Думаю...'],
    ['listening', true, 'Недоступно']
  ] as const)('%s (error mode %s)', (status, errorMode, label) => {
    expect(statusLabel(status, errorMode)).toBe(label);
  });

  it.each([
    ['', false, { status: 'hidden', audioLevelStreamId: null, latestAudioLevel: null }, true, false],
    ['widget_status=bogus', false, { status: 'hidden' }, true, false],
    [
      'widget_status=listening&widget_level=0.4&widget_voice_active=false',
      false,
      {
        status: 'listening',
        audioLevelStreamId: 1,
        latestAudioLevel: { sequence: 1, streamId: 1, barLevel: 0.4, voiceActive: false }
      },
      true,
      false
    ],
    ['widget_status=recognizing&widget_level=0.4', false, { audioLevelStreamId: null, latestAudioLevel: null }, true, false],
    ['widget_audio_mock=false&widget_error=1', false, {}, false, true],
    ['', true, {}, false, false],
    ['widget_audio_mock=1', true, {}, true, false]
  ])('%s (in shell %s)', (query, inShell, snapshot, mock, error) => {
    const preview = widgetPreview(new URLSearchParams(query), inShell);
    expect(preview.snapshot).toMatchObject(snapshot);
    expect(preview.audioMock).toBe(mock);
    expect(preview.initialError?.code ?? null).toBe(error ? 'widget_fixture_failed' : null);
  });
});
