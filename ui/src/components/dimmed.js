// How a button waiting for a field's text is drawn: announced unavailable
// and dimmed, and out of the Tab order as a disabled one is, yet it takes a
// pointer press, which a disabled one drops. What the press then does is
// the caller's to judge (see useAfterKeys).
export function dimmedProps(dimmed) {
  return dimmed ? { "aria-disabled": "true", tabIndex: -1 } : {};
}
