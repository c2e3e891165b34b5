// Drag reordering of a rendered list of cards. The action reports the new
// order of item ids to its section, which changes its data and renders again:
// the DOM is always put back into the order it had when the drag began.
import Sortable from 'sortablejs';

export interface ReorderClasses {
  chosen: string;
  drag: string;
  ghost: string;
  fallback: string;
}

export interface ReorderResult {
  order: string[];
  changed: boolean;
  cancelled: boolean;
}

export interface ReorderOptions {
  disabled: boolean;
  animation: number;
  draggable: string;
  handle: string;
  filter: string;
  dataIdAttr: string;
  classes: ReorderClasses;
  onStart?: () => void;
  onEnd?: (result: ReorderResult) => void;
}

/** Elements inside a card that never start a drag. */
export const REORDER_FILTER = [
  'button',
  'input',
  'textarea',
  'select',
  'label',
  'a[href]',
  '[contenteditable]',
  '[data-no-drag]',
  '[role="button"]'
].join(', ');

export const REORDER_EASING = 'cubic-bezier(0.22, 1, 0.36, 1)';

/** The outcome of a drag from its start order and the order the library reports. */
export function reorderResult(start: readonly string[], next: readonly string[]): ReorderResult {
  const unique = (ids: readonly string[]) => new Set(ids).size === ids.length;
  const known = new Set(start);
  const valid = next.length === start.length && unique(start) && unique(next) && next.every((id) => known.has(id));
  const changed = valid && next.some((id, i) => id !== start[i]);
  return { order: changed ? [...next] : [...start], changed, cancelled: !valid };
}

/** Whether a new order is a different permutation of the current ids. */
export function isReorder(current: readonly string[], order: readonly string[]): boolean {
  return reorderResult(current, order).changed;
}

const afterTask = (fn: () => void) => setTimeout(fn, 0);

export function reorder(list: HTMLElement, initial: ReorderOptions) {
  let options = initial;
  let sortable: Sortable | null = null;
  let startOrder: string[] | null = null;
  let startItems: HTMLElement[] = [];
  let startAnchor: Node | null = null;
  let dragging = false;
  let destroyed = false;

  const items = () => Array.from(list.querySelectorAll<HTMLElement>(options.draggable));
  const classNames = () => Object.values(options.classes);

  function dropDraggableAttributes() {
    for (const el of list.querySelectorAll('[draggable]')) el.removeAttribute('draggable');
  }

  function cleanClasses() {
    const names = classNames();
    for (const el of Array.from(list.querySelectorAll<HTMLElement>(names.map((n) => `.${n}`).join(', ')))) {
      if (el.classList.contains(options.classes.fallback)) {
        el.remove();
        continue;
      }
      el.classList.remove(...names);
      el.style.removeProperty('transform');
      el.style.removeProperty('transition');
    }
  }

  /** Puts the items back where they were when the drag began. */
  function restoreOrder() {
    const anchor = startAnchor && startAnchor.parentNode === list ? startAnchor : null;
    for (const el of startItems) if (el.isConnected || el.parentNode === list) list.insertBefore(el, anchor);
  }

  function setState(state: 'idle' | 'dragging') {
    list.dataset.reorderState = state;
  }

  function create() {
    const own: Sortable = Sortable.create(list, {
      animation: options.animation,
      easing: REORDER_EASING,
      disabled: options.disabled,
      direction: 'vertical',
      draggable: options.draggable,
      handle: options.handle,
      filter: options.filter,
      dataIdAttr: options.dataIdAttr,
      preventOnFilter: false,
      forceFallback: true,
      fallbackOnBody: false,
      fallbackTolerance: 4,
      scroll: true,
      scrollSensitivity: 30,
      scrollSpeed: 10,
      bubbleScroll: true,
      revertOnSpill: true,
      chosenClass: options.classes.chosen,
      dragClass: options.classes.drag,
      ghostClass: options.classes.ghost,
      fallbackClass: options.classes.fallback,
      onChoose: () => {
        if (sortable !== own) return;
        startOrder = own.toArray();
        startItems = items();
        startAnchor = startItems.length ? startItems[startItems.length - 1].nextSibling : null;
        list.dataset.reorderStartOrder = startOrder.join(',');
      },
      onStart: () => {
        if (sortable !== own) return;
        dragging = true;
        setState('dragging');
        options.onStart?.();
      },
      onUnchoose: () => {
        if (sortable !== own) return;
        if (!dragging) startOrder = null;
        afterTask(dropDraggableAttributes);
      },
      onEnd: () => {
        if (sortable !== own || !dragging) return;
        const start = startOrder ?? [];
        const result = reorderResult(start, own.toArray());
        const previous = own.option('animation');
        own.option('animation', 0);
        restoreOrder();
        own.option('animation', previous);
        dragging = false;
        setState('idle');
        list.dataset.reorderResult = result.changed ? 'changed' : result.cancelled ? 'cancelled' : 'unchanged';
        options.onEnd?.(result);
        afterTask(dropDraggableAttributes);
        startOrder = null;
      }
    });
    sortable = own;
  }

  /** Focus left the window in the middle of a drag: the list goes back and the drag is cancelled. */
  function onBlur() {
    if (!dragging || destroyed) return;
    const start = startOrder ?? [];
    cleanClasses();
    restoreOrder();
    dragging = false;
    const old = sortable;
    sortable = null;
    old?.destroy();
    restoreOrder();
    cleanClasses();
    dropDraggableAttributes();
    startOrder = null;
    create();
    setState('idle');
    list.dataset.reorderResult = 'cancelled';
    options.onEnd?.({ order: start, changed: false, cancelled: true });
  }

  list.dataset.reorderAnimation = String(options.animation);
  setState('idle');
  create();
  window.addEventListener('blur', onBlur);

  return {
    update(next: ReorderOptions) {
      options = next;
      sortable?.option('disabled', next.disabled);
      sortable?.option('animation', next.animation);
      sortable?.option('scroll', true);
      list.dataset.reorderAnimation = String(next.animation);
    },
    destroy() {
      destroyed = true;
      window.removeEventListener('blur', onBlur);
      const old = sortable;
      sortable = null;
      old?.destroy();
      cleanClasses();
    }
  };
}
