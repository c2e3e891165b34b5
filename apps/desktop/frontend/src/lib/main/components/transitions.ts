import { cubicOut } from 'svelte/easing';

/** Fades in while growing from `start` and sliding `y` pixels up. */
export function pop(
  _node: Element,
  {
    start = 0.95,
    y = 4,
    duration = 150,
    easing = cubicOut
  }: { start?: number; y?: number; duration?: number; easing?: (t: number) => number } = {}
) {
  return {
    duration,
    easing,
    css: (t: number) => `opacity: ${t}; transform: translateY(${(1 - t) * y}px) scale(${start + (1 - start) * t});`
  };
}
