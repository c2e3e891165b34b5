// The layout check of a page as the user sees it: one function expression,
// evaluated as it stands in Chromium (page tests) and in the program's own
// web view (through the control socket), that answers the list of faults:
//   - a visible control or text that runs past the viewport;
//   - one cut off by a box that hides its overflow (text cut with an ellipsis
//     or a line clamp is cut on purpose), or one that runs past a scrolling
//     box sideways (a box that scrolls only sideways is scrolled on purpose);
//   - two visible controls that overlap, text under a control or text over
//     text;
//   - a floating box (a callout, a notice: placed absolutely with a stacking
//     order of its own) over what must stay clear (`keepClear`: the
//     navigation and the title bar). What else it hides is hidden on purpose.
// What is out of sight in a scrolling box is reached by scrolling: every
// scrolling box of the top layer is stepped through its height and what
// shows at each step is checked (content under a stuck heading is out of
// sight). The top layer is the open menu, list or tooltip if there is one,
// else the open dialog with the title bar, else the whole page. Text inside
// a control (its label, its value) is the control's own; a label that holds
// its control, or names it, is not under it; a text field may keep room for
// a button inside its box. Faint, transparent or hidden things and the
// one-pixel texts for screen readers do not count, nor do decorative layers:
// only controls and text are looked at. Running transitions end first
// (within `settleMs`).
(async function layoutFaults({
  keepClear = 'nav, [data-testid=main-sidebar], [data-testid=desktop-titlebar], [data-titlebar-controls]',
  settleMs = 10000
} = {}) {
  const CONTROLS = [
    'button',
    'a[href]',
    'input:not([type=hidden])',
    'select',
    'textarea',
    'audio[controls]',
    '[contenteditable=true]',
    '[role=button]',
    '[role=switch]',
    '[role=combobox]',
    '[role=checkbox]',
    '[role=radio]',
    '[role=slider]',
    '[role=menuitem]',
    '[role=option]',
    '[role=tab]',
    '[role=link]'
  ].join(',');
  const POPUPS = '[role=menu],[role=listbox],[role=tooltip]';
  const DIALOGS = '[role=dialog],[role=alertdialog]';
  const SLACK = 1;

  // Transitions that are still running finish first; endless ones (spinners) do not count.
  const settled = () =>
    document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity);
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  for (const deadline = Date.now() + settleMs; !settled() && Date.now() < deadline;) await frame();
  await frame();

  const style = new Map();
  const css = (el) => {
    let s = style.get(el);
    if (!s) style.set(el, (s = getComputedStyle(el)));
    return s;
  };
  const box = (r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom });
  const meet = (a, b) => ({
    left: Math.max(a.left, b.left),
    top: Math.max(a.top, b.top),
    right: Math.min(a.right, b.right),
    bottom: Math.min(a.bottom, b.bottom)
  });
  const round = (n) => Math.round(n);

  // Drawn at all: displayed, not hidden, not (almost) transparent.
  const shown = (el) => {
    if (css(el).visibility !== 'visible') return false;
    for (let a = el; a; a = a.parentElement) {
      const s = css(a);
      if (s.display === 'none' || Number(s.opacity) < 0.05 || s.clipPath === 'inset(50%)') return false;
    }
    return true;
  };
  const scrollsY = (s) => s.overflowY === 'auto' || s.overflowY === 'scroll';
  const scrollsX = (s) => s.overflowX === 'auto' || s.overflowX === 'scroll';
  const clips = (s) => s.overflowX !== 'visible' || s.overflowY !== 'visible';
  const positioned = (s) => s.position !== 'static' || s.transform !== 'none';

  // The boxes whose overflow clips an element: ancestors on its chain of
  // containing blocks (an absolutely placed element escapes the static boxes
  // between it and the positioned one it is placed in).
  // For a line of text, `el` is the element that holds it and clips it too.
  const clippers = (el, own) => {
    const out = own && clips(css(el)) ? [el] : [];
    let position = css(el).position;
    for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      const s = css(a);
      if (position === 'fixed' && s.transform === 'none') continue;
      if (position === 'absolute' && !positioned(s)) continue;
      if (clips(s)) out.push(a);
      position = s.position;
    }
    return out;
  };
  const inner = (el) => {
    const r = el.getBoundingClientRect();
    const left = r.left + el.clientLeft;
    const top = r.top + el.clientTop;
    return { left, top, right: left + el.clientWidth, bottom: top + el.clientHeight };
  };
  const stickies = [...document.querySelectorAll('*')].filter((el) => css(el).position === 'sticky' && shown(el));

  const describe = (el) => {
    const text = (
      el.getAttribute('aria-label') ||
      el.innerText ||
      el.getAttribute('title') ||
      el.getAttribute('placeholder') ||
      el.value ||
      ''
    )
      .replace(/\s+/g, ' ')
      .trim()
      .slice(0, 48);
    const role = el.getAttribute('role') || el.tagName.toLowerCase();
    return text ? `${role} «${text}»` : role;
  };
  const textName = (node) => `text «${node.textContent.replace(/\s+/g, ' ').trim().slice(0, 48)}»`;

  // The part of an element's (or a text line's) box that the user can see,
  // or null; faults of its clipping go to `faults`.
  const visiblePart = (el, rect, name, faults, text = false) => {
    let seen = box(rect);
    for (const a of clippers(el, text)) {
      const s = css(a);
      let c = inner(a);
      if (c.right - c.left <= 2 || c.bottom - c.top <= 2) return null; // a one-pixel text for screen readers
      const cutOnPurpose = s.textOverflow === 'ellipsis' || (s.webkitLineClamp && s.webkitLineClamp !== 'none');
      const sideways = seen.left < c.left - SLACK || seen.right > c.right + SLACK;
      if (sideways && !cutOnPurpose && !(scrollsX(s) && !scrollsY(s))) {
        faults.add(
          `${name} runs past ${describe(a)} sideways (${round(seen.left)}..${round(seen.right)} of ${round(c.left)}..${round(c.right)})`
        );
      }
      if (scrollsY(s)) {
        for (const st of stickies) {
          if (st === a || st.contains(el) || !a.contains(st) || css(st).top === 'auto') continue;
          let scroller = st.parentElement;
          while (scroller && !scrollsY(css(scroller))) scroller = scroller.parentElement;
          if (scroller === a) c = { ...c, top: Math.max(c.top, st.getBoundingClientRect().bottom) };
        }
      } else if (
        (seen.top < c.top - SLACK || seen.bottom > c.bottom + SLACK) &&
        !cutOnPurpose &&
        seen.bottom > c.top &&
        seen.top < c.bottom
      ) {
        faults.add(
          `${name} is cut off by ${describe(a)} (${round(seen.top)}..${round(seen.bottom)} of ${round(c.top)}..${round(c.bottom)})`
        );
      }
      seen = meet(seen, c);
      if (seen.right - seen.left <= SLACK || seen.bottom - seen.top <= SLACK) return null;
    }
    if (seen.left < -SLACK || seen.top < -SLACK || seen.right > innerWidth + SLACK || seen.bottom > innerHeight + SLACK) {
      faults.add(
        `${name} runs past the viewport (${round(seen.left)},${round(seen.top)}..${round(seen.right)},${round(seen.bottom)} of ${innerWidth}×${innerHeight})`
      );
    }
    return seen;
  };

  // The top layer: the elements whose controls and text are checked.
  const topLayer = () => {
    const open = (sel) => [...document.querySelectorAll(sel)].filter((el) => shown(el) && el.getClientRects().length > 0);
    const popups = open(POPUPS);
    if (popups.length) return [popups.at(-1)];
    const dialogs = open(DIALOGS);
    if (dialogs.length) {
      const titlebar = document.querySelector('[data-testid=desktop-titlebar]')?.parentElement;
      return titlebar ? [dialogs.at(-1), titlebar] : [dialogs.at(-1)];
    }
    return [document.body];
  };

  // The outermost floating box an element is in, or null.
  const floatOf = (el) => {
    let float = null;
    for (let a = el; a && a !== document.body; a = a.parentElement) {
      const s = css(a);
      if ((s.position === 'absolute' || s.position === 'fixed') && s.zIndex !== 'auto' && Number(s.zIndex) > 0) float = a;
    }
    return float;
  };

  // Floating boxes over what must stay clear.
  const covers = (faults, items) => {
    const floats = new Set(items.map((i) => i.float).filter(Boolean));
    for (const float of floats) {
      const r = float.getBoundingClientRect();
      for (const i of items) {
        if (i.float === float || float.contains(i.el) || !i.el.closest(keepClear)) continue;
        const m = meet(r, i.seen);
        if (m.right - m.left > SLACK && m.bottom - m.top > SLACK) faults.add(`${describe(float)} covers ${i.name}`);
      }
    }
  };

  const checkNow = (layer, faults) => {
    const controls = [];
    const texts = [];
    for (const root of layer) {
      const found = [...root.querySelectorAll(CONTROLS)];
      if (root.matches(CONTROLS)) found.push(root);
      for (const el of found) {
        if (!shown(el) || el.closest('[aria-hidden=true]')) continue;
        const r = el.getBoundingClientRect();
        if (r.width <= 2 || r.height <= 2) continue;
        const seen = visiblePart(el, r, describe(el), faults);
        if (seen) controls.push({ el, seen, name: describe(el), float: floatOf(el) });
      }
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const el = node.parentElement;
        if (!el || !node.textContent.trim() || ['SCRIPT', 'STYLE', 'TITLE', 'OPTION'].includes(el.tagName)) continue;
        if (!shown(el) || el.closest('[aria-hidden=true]')) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        for (const r of range.getClientRects()) {
          if (r.width <= 2 || r.height <= 2) continue;
          const seen = visiblePart(el, r, textName(node), faults, true);
          if (seen) texts.push({ node, el, seen, name: textName(node), control: el.closest(CONTROLS), float: floatOf(el) });
        }
      }
    }
    const overlap = (a, b) => {
      const m = meet(a, b);
      return { w: m.right - m.left, h: m.bottom - m.top };
    };
    // A text field that keeps room for a button inside its box (its padding).
    const roomFor = (field, c) => {
      if (!field.el.matches('input, textarea')) return false;
      const s = css(field.el);
      const r = field.el.getBoundingClientRect();
      const text = {
        left: r.left + parseFloat(s.borderLeftWidth) + parseFloat(s.paddingLeft),
        top: r.top + parseFloat(s.borderTopWidth) + parseFloat(s.paddingTop),
        right: r.right - parseFloat(s.borderRightWidth) - parseFloat(s.paddingRight),
        bottom: r.bottom - parseFloat(s.borderBottomWidth) - parseFloat(s.paddingBottom)
      };
      const inField = meet(c.seen, r);
      const onText = overlap(c.seen, text);
      return inField.left <= c.seen.left && inField.right >= c.seen.right && (onText.w <= SLACK || onText.h <= SLACK);
    };
    for (let i = 0; i < controls.length; i += 1) {
      for (let j = i + 1; j < controls.length; j += 1) {
        const a = controls[i];
        const b = controls[j];
        if (a.float !== b.float || a.el.contains(b.el) || b.el.contains(a.el) || roomFor(a, b) || roomFor(b, a)) continue;
        const o = overlap(a.seen, b.seen);
        if (o.w > SLACK && o.h > SLACK) faults.add(`${a.name} and ${b.name} overlap (${round(o.w)}×${round(o.h)})`);
      }
    }
    const ownLabel = (t, c) => {
      const label = t.el.closest('label');
      return label && (label.contains(c.el) || (c.el.id && label.htmlFor === c.el.id));
    };
    for (const t of texts) {
      for (const c of controls) {
        // The text of another control: the two controls' overlap says it.
        if (t.float !== c.float || t.control || ownLabel(t, c)) continue;
        const o = overlap(t.seen, c.seen);
        if (o.w > SLACK && o.h > SLACK) faults.add(`${t.name} lies under ${c.name} (${round(o.w)}×${round(o.h)})`);
      }
    }
    // Lines of text may touch where line height is tight: only a real overlap
    // counts. Texts of controls are the controls' business.
    for (let i = 0; i < texts.length; i += 1) {
      for (let j = i + 1; j < texts.length; j += 1) {
        const a = texts[i];
        const b = texts[j];
        if (a.node === b.node || a.float !== b.float || a.control || b.control) continue;
        const o = overlap(a.seen, b.seen);
        const h = Math.min(a.seen.bottom - a.seen.top, b.seen.bottom - b.seen.top);
        if (o.w > 2 && o.h > h * 0.4) faults.add(`${a.name} and ${b.name} overlap (${round(o.w)}×${round(o.h)})`);
      }
    }
    covers(faults, [...controls, ...texts]);
  };

  // One line per fault: the first measurement of each is kept.
  const found = new Map();
  const faults = {
    add(line) {
      const key = line.replace(/ \([^()]*\)$/, '');
      if (!found.has(key)) found.set(key, line);
    }
  };
  const layer = topLayer();
  const scrollers = [];
  for (const root of layer) {
    for (const el of [root, ...root.querySelectorAll('*')]) {
      if (el.matches(CONTROLS) || !shown(el)) continue;
      if (scrollsY(css(el)) && el.scrollHeight > el.clientHeight + SLACK && el.clientHeight > 0) scrollers.push(el);
    }
  }
  checkNow(layer, faults);
  for (const el of scrollers) {
    const start = el.scrollTop;
    const step = Math.max(40, Math.floor(el.clientHeight * 0.6));
    for (let top = step; top < el.scrollHeight - el.clientHeight + step; top += step) {
      el.scrollTop = top;
      await frame();
      style.clear();
      checkNow(layer, faults);
    }
    el.scrollTop = start;
    await frame();
    style.clear();
  }
  return [...found.values()];
})
