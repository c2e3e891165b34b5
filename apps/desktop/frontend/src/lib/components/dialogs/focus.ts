// Where a dialog puts the focus when it opens.
const FIELD_SELECTOR = [
  'input:not([type=hidden]):not([disabled])',
  'textarea:not([disabled])',
  'select:not([disabled])',
  '[contenteditable]:not([contenteditable=false])',
  '[role=combobox]:not([aria-disabled=true]):not([disabled])',
  '[role=spinbutton]:not([aria-disabled=true]):not([disabled])',
  '[role=textbox]:not([aria-disabled=true]):not([disabled])'
].join(',');

export function findFirstField(root: HTMLElement): HTMLElement | null {
  return root.querySelector<HTMLElement>(FIELD_SELECTOR);
}

const enabled = (el: HTMLElement | null): el is HTMLElement =>
  el !== null && el.getAttribute('aria-disabled') !== 'true' && !(el as HTMLButtonElement).disabled;

/** The bound primary button when enabled, else the first enabled solid button of the action row. */
export function findPrimaryButton(root: HTMLElement, bound: HTMLElement | null): HTMLElement | null {
  if (enabled(bound)) return bound;
  const solid = root.querySelectorAll<HTMLElement>('[data-slot=modal-actions] [data-variant=solid]');
  return [...solid].find(enabled) ?? null;
}
