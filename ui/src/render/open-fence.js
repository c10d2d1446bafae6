// Whether a Markdown text ends inside a code fence that is still open: a
// fence closes only with the same character, a run at least as long as the
// opening one and nothing but white space after it.
const fenceLine = /^[ \t]*(`{3,}|~{3,})(.*)$/;

export function endsInOpenFence(source) {
  let open = null;
  for (const line of String(source).split("\n")) {
    const m = fenceLine.exec(line);
    if (!m) continue;
    const run = m[1];
    if (!open) {
      open = run;
    } else if (run[0] === open[0] && run.length >= open.length && m[2].trim() === "") {
      open = null;
    }
  }
  return open !== null;
}
