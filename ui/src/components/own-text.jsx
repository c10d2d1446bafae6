// Text that may run in another direction than the page: a title, a prompt,
// a file's path. It keeps its own direction (isolated, so it neither takes
// nor lends the order of the words around it) and, when it is cut, it is cut
// at its own end.

// cut: one line, an ellipsis at the end of the text's own direction.
export function OwnText({ text, cut = false, class: extra, testId }) {
  const classes = ["own-text", cut ? "is-cut" : "", extra || ""].filter(Boolean).join(" ");
  return <bdi dir="auto" class={classes} data-testid={testId}>{text}</bdi>;
}

// A path reads left to right on every page and may break anywhere inside
// itself; it stands on a line of its own, as a sentence's full stop beside
// it would be drawn at its start on a right-to-left page.
export function PathText({ path, testId }) {
  return <bdi dir="ltr" class="own-path" data-testid={testId}>{path}</bdi>;
}
