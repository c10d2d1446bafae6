// Markdown of a growing answer. Finished blocks are rendered once and kept;
// each update lexes only what follows them, and a code fence still open at
// the end shows as plain code until it closes. Blocks drawn before the
// rich renderers came are drawn again once they are in.
import { Marked } from "marked";
import { mathExtension } from "./math.js";
import { missingRendererCount, richRenderers } from "./rich.js";
import { highlightedBlock, plainBlock } from "./code-block.js";
import { endsInOpenFence } from "./open-fence.js";
import { makeSanitizer } from "./sanitize.js";
import { renderDiagram } from "./diagram/index.js";

export class StreamingMarkdown {
  constructor(options = {}) {
    this.options = {
      highlight: (text, info) => highlightedBlock(text, info, options.diagram ?? renderDiagram),
      plainCode: plainBlock,
      sanitize: options.sanitize ?? makeSanitizer(),
      ...options,
    };
    this.marked = new Marked({ gfm: true, breaks: true, async: false });
    this.marked.use(mathExtension);
    const self = this;
    this.marked.use({
      renderer: {
        code(token) {
          const raw = String(token.raw ?? "").trimEnd();
          if (self.openTail !== null && self.openTail.trimEnd().endsWith(raw)) return self.options.plainCode(token.text, token.lang);
          return self.options.highlight(token.text, token.lang);
        },
      },
    });
    this.lastLexedChars = 0;
    this.reset();
  }

  reset() {
    this.source = "";
    this.committed = [];
    this.committedChars = 0;
    this.cachedBlocks = null;
    this.openTail = null;
    this.drewPlain = false;
  }

  update(input) {
    // The lexer turns "\r\n" into "\n"; counting committed characters on
    // the text it did not see would cut or repeat a block.
    const text = String(input ?? "").replace(/\r\n?/g, "\n");
    if (this.drewPlain && richRenderers.peek()) this.reset();
    if (this.cachedBlocks && text === this.source) {
      this.lastLexedChars = 0;
      return this.cachedBlocks;
    }
    if (!text.startsWith(this.source) || text.length < this.committedChars) this.reset();
    this.source = text;
    const tail = text.slice(this.committedChars);
    const tokens = this.marked.lexer(tail);
    this.lastLexedChars = tail.length;
    let last = tokens.length - 1;
    while (last >= 0 && tokens[last].type === "space") last -= 1;
    for (let i = 0; i < last; i += 1) {
      this.committedChars += tokens[i].raw.length;
      if (tokens[i].type !== "space") this.committed.push(this.render([tokens[i]], false));
    }
    const blocks = [...this.committed];
    if (last >= 0) blocks.push(this.render(tokens.slice(last), true));
    this.cachedBlocks = blocks;
    return blocks;
  }

  render(tokens, tail) {
    if (tail && endsInOpenFence(this.source)) this.openTail = this.source;
    const misses = missingRendererCount();
    let html;
    try {
      html = this.marked.parser(tokens);
    } finally {
      this.openTail = null;
      if (missingRendererCount() !== misses) this.drewPlain = true;
    }
    return this.options.sanitize(html);
  }
}

// The side panel's help text: plain GitHub Markdown, no math, no code bar.
let simple = null;
export function renderSimple(source, sanitize = makeSanitizer(globalThis.window, "simple")) {
  simple ??= new Marked({ gfm: true, breaks: false, async: false });
  return sanitize(simple.parse(String(source ?? "")));
}
