// The full value of a long text field, shown above (or below) it while the
// pointer rests on it, inside page areas marked with `data-text-field-preview`.

export const PREVIEW_AREA_ATTRIBUTE = 'data-text-field-preview';
const INPUT_TYPES = ['text', 'search', 'url', 'email', 'tel'];

export type PreviewField = HTMLInputElement | HTMLTextAreaElement;

/** A single-line field of a kind whose text can scroll sideways. */
export function isLineField(el: Element | null): el is HTMLInputElement {
  return el instanceof HTMLInputElement && INPUT_TYPES.includes(el.type);
}

/** A text field inside a marked area, or null. */
export function previewFieldOf(target: EventTarget | null): PreviewField | null {
  if (!(target instanceof Element)) return null;
  const field = target instanceof HTMLTextAreaElement || isLineField(target) ? target : null;
  return field && field.closest(`[${PREVIEW_AREA_ATTRIBUTE}]`) ? field : null;
}

/** Whether a field shows all of its value. */
export function fieldFits(field: {
  scrollWidth: number;
  clientWidth: number;
  scrollHeight: number;
  clientHeight: number;
}): boolean {
  return field.scrollWidth <= field.clientWidth && field.scrollHeight <= field.clientHeight;
}

export interface Box {
  left: number;
  top: number;
  bottom: number;
}

/** Where the popover goes: above the field when it fits there, else below; 16 px from the window's edges. */
export function previewPlacement(
  field: Box,
  popover: { width: number; height: number },
  view: { width: number; height: number }
): { left: number; top: number } {
  const left = Math.max(16, Math.min(field.left, view.width - popover.width - 16));
  const top =
    field.top >= popover.height + 24
      ? field.top - popover.height - 8
      : Math.min(field.bottom + 8, view.height - popover.height - 16);
  return { left, top: Math.max(16, top) };
}

/** The sideways scroll of a wheel turn over a line field: the larger delta by absolute value. */
export function wheelScrollDelta(deltaX: number, deltaY: number): number {
  return Math.abs(deltaX) >= Math.abs(deltaY) ? deltaX : deltaY;
}
