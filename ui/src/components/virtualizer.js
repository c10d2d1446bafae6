// A virtualised list's window over its rows, re-rendering the component
// when the window moves. Options are the virtualiser's own (the scroll
// element, sizes, keys); they are applied on every render.
import { useLayoutEffect, useReducer, useRef } from "preact/hooks";
import { Virtualizer, elementScroll, observeElementOffset, observeElementRect, measureElement } from "@tanstack/virtual-core";

export function useVirtualizer(enabled, count, options) {
  const [, rerender] = useReducer((n) => n + 1, 0);
  const ref = useRef(null);
  if (enabled && !ref.current) {
    ref.current = new Virtualizer({
      scrollToFn: elementScroll,
      observeElementRect,
      observeElementOffset,
      measureElement,
      ...options,
      count,
      onChange: () => rerender(),
    });
  }
  if (!enabled && ref.current) ref.current = null;
  const v = ref.current;
  if (v) v.setOptions({ ...v.options, ...options, count, onChange: () => rerender() });
  useLayoutEffect(() => (v ? v._didMount() : undefined), [v]);
  useLayoutEffect(() => { v?._willUpdate(); });
  return v;
}
