// An answer's Markdown. Finished blocks keep their keys, so a diagram
// switched to its source stays so while the answer grows.
import { useMemo, useRef } from "preact/hooks";
import { StreamingMarkdown } from "./streaming-markdown.js";
import { handleProseClick } from "./prose-clicks.js";
import { copyText } from "../components/clipboard.js";
import { richRenderers } from "./rich.js";
import "./prose.css";

export function MarkdownView({ source, streaming = false, messageId = null, openArtifact = null, testid }) {
  const machine = useRef(null);
  if (!machine.current) machine.current = new StreamingMarkdown();
  // Read here, so an answer drawn before the formula and code renderers
  // came is drawn again when they arrive.
  const rich = richRenderers.value;
  const blocks = useMemo(() => machine.current.update(source ?? ""), [source, rich]);
  const view = useRef(null);
  const onClick = (event) => handleProseClick(event, view.current, { messageId, openArtifact, copy: copyText });
  return (
    <div ref={view} class="prose" dir="auto" data-prose="" data-streaming={streaming ? "true" : "false"}
      data-can-open={messageId && openArtifact ? "true" : "false"} data-testid={testid} onClick={onClick}>
      {blocks.map((html, i) => (
        <div class="block" key={i === blocks.length - 1 ? "open" : `${i}:${html}`} dangerouslySetInnerHTML={{ __html: html }} />
      ))}
    </div>
  );
}
