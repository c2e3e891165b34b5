import { describe, expect, it } from 'vitest';
import { reorderResult } from '../../../src/lib/main/reorder';
import { previewPlacement, wheelScrollDelta } from '../../../src/lib/main/text-field-preview';

describe('reorderResult', () => {
  it.each([
    ['a new order', ['a', 'b', 'c'], ['c', 'a', 'b'], { order: ['c', 'a', 'b'], changed: true, cancelled: false }],
    ['dropped in its place', ['a', 'b'], ['a', 'b'], { order: ['a', 'b'], changed: false, cancelled: false }],
    ['an item lost', ['a', 'b', 'c'], ['a', 'b'], { order: ['a', 'b', 'c'], changed: false, cancelled: true }],
    ['an item added', ['a', 'b'], ['a', 'x'], { order: ['a', 'b'], changed: false, cancelled: true }],
    ['an id twice', ['a', 'b'], ['a', 'a'], { order: ['a', 'b'], changed: false, cancelled: true }]
  ])('%s', (_name, start, next, result) => {
    expect(reorderResult(start, next)).toEqual(result);
  });
});

describe('text field preview', () => {
  const view = { width: 1000, height: 700 };
  const popover = { width: 300, height: 100 };
  it.each([
    ['above a field with room over it', { left: 200, top: 400, bottom: 444 }, { left: 200, top: 292 }],
    ['below a field near the top', { left: 200, top: 60, bottom: 104 }, { left: 200, top: 112 }],
    ['kept inside the right edge', { left: 900, top: 400, bottom: 444 }, { left: 684, top: 292 }],
    ['kept inside the left edge', { left: 4, top: 400, bottom: 444 }, { left: 16, top: 292 }],
    ['kept above the bottom edge', { left: 200, top: 100, bottom: 660 }, { left: 200, top: 584 }]
  ])('%s', (_name, field, place) => {
    expect(previewPlacement(field, popover, view)).toEqual(place);
  });

  it('scrolls a line field by the larger wheel delta', () => {
    expect(wheelScrollDelta(0, -40)).toBe(-40);
    expect(wheelScrollDelta(30, -10)).toBe(30);
    expect(wheelScrollDelta(0, 0)).toBe(0);
  });
});
