// Marks a section header while its scroll container is scrolled, and keeps the
// container's scrollbar gutter stable while its content overflows.
export function scrollReactiveHeader(header: HTMLElement) {
  const container = header.parentElement;
  if (!container) return {};
  let frame: number | null = null;

  const update = () => {
    frame = null;
    if (container.clientHeight === 0) return; // hidden: leave everything as it is
    if (container.scrollTop > 0) header.setAttribute('data-scrolled', '');
    else header.removeAttribute('data-scrolled');
    container.style.scrollbarGutter = container.scrollHeight - container.clientHeight > 1 ? 'stable' : '';
  };
  const schedule = () => {
    if (frame === null) frame = requestAnimationFrame(update);
  };

  container.addEventListener('scroll', schedule, { passive: true });
  const sizes = new ResizeObserver(schedule);
  sizes.observe(container);
  for (const child of Array.from(container.children)) sizes.observe(child);
  const hidden = new MutationObserver(schedule);
  if (container.parentElement) hidden.observe(container.parentElement, { attributes: true, attributeFilter: ['hidden'] });
  schedule();

  return {
    destroy() {
      if (frame !== null) cancelAnimationFrame(frame);
      container.removeEventListener('scroll', schedule);
      sizes.disconnect();
      hidden.disconnect();
      container.style.scrollbarGutter = '';
    }
  };
}
