/** A press inside the main window's drawn title bar (its drag region or its window buttons) never counts as outside a dialog. */
export function isTitlebarTarget(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest('[data-testid="desktop-titlebar"], [data-titlebar-controls]') !== null;
}
