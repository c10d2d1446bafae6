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
// itself, never between its last character and the full stop after it.
export function PathText({ path, testId }) {
  return <bdi dir="ltr" class="own-path" data-testid={testId}>{path}</bdi>;
}

// A sentence with one {key} filled by a node: what follows the node up to
// the next space (a full stop, a comma) stays on its line.
export function fillNode(template, key, node) {
  const parts = String(template).split(`{${key}}`);
  const out = [parts[0]];
  for (let i = 1; i < parts.length; i += 1) {
    const rest = parts[i];
    const glued = /^[^\s]*/.exec(rest)[0];
    out.push(<span class="own-glue">{node}{glued}</span>, rest.slice(glued.length));
  }
  return out;
}
