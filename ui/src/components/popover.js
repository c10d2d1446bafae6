// Where a popover goes beside its anchor: side, size and position within
// the window, with a 4-pixel gap and an 8-pixel margin.
export const GAP = 4;
export const MARGIN = 8;

export function placement({ anchor, popover, viewport, prefer = "below", align = "start", matchWidth = false, rtl = false }) {
  const usable = viewport.width - 16;
  let minWidth = null;
  let width = popover.width;
  if (matchWidth) {
    minWidth = Math.min(anchor.width, usable);
    width = Math.min(Math.max(anchor.width, popover.width), Math.max(anchor.width, Math.min(360, usable)));
  }
  width = Math.min(width, usable);
  const below = Math.max(0, viewport.height - anchor.bottom - 12);
  const above = Math.max(0, anchor.top - 12);
  const fitsBelow = popover.height <= below;
  const fitsAbove = popover.height <= above;
  const side = prefer === "above"
    ? fitsAbove || above >= below ? "above" : "below"
    : !fitsBelow && above > below ? "above" : "below";
  const maxHeight = side === "above" ? above : below;
  const height = Math.min(popover.height, maxHeight);
  let top = side === "above" ? anchor.top - GAP - height : anchor.bottom + GAP;
  top = Math.max(MARGIN, Math.min(top, viewport.height - MARGIN - height));
  const startEdge = align === "start" ? !rtl : rtl;
  let left = startEdge ? anchor.left : anchor.right - width;
  left = Math.max(MARGIN, Math.min(left, viewport.width - MARGIN - width));
  return { side, top, left, width, minWidth, maxHeight };
}

// Places el next to anchorFn() now, on the next frame, on resize and on any
// scroll outside it; the answer stops that.
export function placePopover(el, anchorFn, { prefer = "below", align = "start", matchWidth = false } = {}) {
  const run = () => {
    const anchorEl = anchorFn();
    if (!el || !anchorEl) return;
    if (typeof el.showPopover === "function" && !el.closest("details")) {
      try {
        if (!el.matches(":popover-open")) el.showPopover();
      } catch {
        // Not a popover element, or already shown.
      }
    }
    const a = anchorEl.getBoundingClientRect();
    const own = el.getBoundingClientRect();
    const p = placement({
      anchor: a,
      popover: { width: el.scrollWidth || own.width, height: el.scrollHeight || own.height },
      viewport: { width: window.innerWidth, height: window.innerHeight },
      prefer, align, matchWidth,
      rtl: document.documentElement.getAttribute("dir") === "rtl",
    });
    el.style.position = "fixed";
    el.style.margin = "0";
    // A popover's own style sets every inset; on a right-to-left page a set
    // right wins over left and would pin it to the window's right edge.
    el.style.right = "auto";
    el.style.bottom = "auto";
    el.style.top = `${p.top}px`;
    el.style.left = `${p.left}px`;
    el.style.width = `${p.width}px`;
    if (p.minWidth !== null) el.style.minWidth = `${p.minWidth}px`;
    el.style.maxHeight = `${p.maxHeight}px`;
    el.setAttribute("data-placement", p.side);
  };
  const onScroll = (event) => {
    if (!el.contains(event.target)) run();
  };
  run();
  const frame = requestAnimationFrame(run);
  window.addEventListener("resize", run);
  document.addEventListener("scroll", onScroll, true);
  return () => {
    cancelAnimationFrame(frame);
    window.removeEventListener("resize", run);
    document.removeEventListener("scroll", onScroll, true);
    if (typeof el.hidePopover === "function") {
      try {
        el.hidePopover();
      } catch {
        // Already hidden.
      }
    }
  };
}
