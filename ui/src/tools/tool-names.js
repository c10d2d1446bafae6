// The name a tool is shown by: the app's own tools in the page's language,
// a server's or an imported description's tool by the title it came with.
import { toolsText } from "../strings/tables/tools.js";

// `source` as the tool list sends it ({ kind }) or as the log keeps it ("builtin").
export function toolTitle({ name, title, source }) {
  const builtIn = source === "builtin" || source?.kind === "built_in";
  const own = builtIn ? toolsText.names[name] : undefined;
  return own || title || name || "";
}
