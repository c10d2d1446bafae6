// A small PDF 1.4 writer for saved answers: the three standard fonts in
// WinAnsi encoding, US Letter pages, page numbers, no images. Letters the
// encoding lacks become "?", and the result says so, so the caller can warn.
import { inlineText } from "./text-rules.js";

const W = 612;
const TOP = 736;
const BOTTOM = 54;
const LEFT = 54;
const TEXT_W = 504;
const RIGHT = LEFT + TEXT_W;
const colours = {
  text: [0.102, 0.102, 0.122],
  accent: [0.353, 0.145, 0.682],
  grey: [0.333, 0.325, 0.369],
  rule: [0.894, 0.882, 0.925],
  box: [0.965, 0.957, 0.984],
};
const widthFactor = { F1: 0.52, F2: 0.56, F3: 0.6 };
const cp1252 = { "€": 128, "‚": 130, "ƒ": 131, "„": 132, "…": 133, "†": 134, "‡": 135, ˆ: 136, "‰": 137, Š: 138, "‹": 139, Œ: 140, Ž: 142, "‘": 145, "’": 146, "“": 147, "”": 148, "•": 149, "–": 150, "—": 151, "˜": 152, "™": 153, š: 154, "›": 155, œ: 156, ž: 158, Ÿ: 159 };

const octal = (code) => `\\${code.toString(8).padStart(3, "0")}`;

function encodeChar(ch, state) {
  if (ch === "\t") return "    ";
  const code = ch.codePointAt(0);
  if (code < 32 || code === 127) return "";
  if (ch === "\\" || ch === "(" || ch === ")") return `\\${ch}`;
  if (code < 127) return ch;
  if (code >= 160 && code <= 255) return octal(code);
  if (cp1252[ch]) return octal(cp1252[ch]);
  const plain = ch.normalize("NFKD").replace(/[^\x20-\x7e]/g, "");
  if (plain) return [...plain].map((c) => encodeChar(c, state)).join("");
  state.lossy = true;
  return "?";
}

const chars = (width, size, font) => Math.max(16, Math.floor(width / (size * widthFactor[font])));

function wrapWords(text, perLine) {
  const out = [];
  let line = "";
  for (let word of String(text).split(/\s+/).filter(Boolean)) {
    while (word.length > perLine) {
      if (line) {
        out.push(line);
        line = "";
      }
      out.push(word.slice(0, perLine));
      word = word.slice(perLine);
    }
    if (!word) continue;
    if (!line) line = word;
    else if (line.length + 1 + word.length <= perLine) line += ` ${word}`;
    else {
      out.push(line);
      line = word;
    }
  }
  if (line) out.push(line);
  return out.length ? out : [""];
}

function blocksOf(text, title) {
  const lines = String(text ?? "").replace(/\r\n?/g, "\n").split("\n");
  let i = 0;
  while (i < lines.length && !lines[i].trim()) i += 1;
  const blocks = [];
  if (title) {
    blocks.push({ kind: "title", lines: [title] });
    const h = /^#\s+(.*)$/.exec(lines[i] ?? "");
    if (h && inlineText(h[1]).trim().toLowerCase() === String(title).toLowerCase()) i += 1;
  }
  const isTableStart = (k) => lines[k]?.includes("|") && /^\s*\|?\s*:?-{2,}/.test(lines[k + 1] ?? "") && lines[k + 1].includes("-");
  const special = (k) => {
    const l = lines[k];
    return /^[ \t]*(`{3,}|~{3,})/.test(l) || /^\s*([-*_])(\s*\1){2,}\s*$/.test(l) || /^\s*#/.test(l) || /^\s*>/.test(l) || /^\s*([-*+]|\d+[.)])\s+/.test(l) || isTableStart(k);
  };
  while (i < lines.length) {
    const line = lines[i];
    let m;
    if (!line.trim()) {
      i += 1;
    } else if ((m = /^[ \t]*(`{3,}|~{3,})(.*)$/.exec(line))) {
      const run = m[1];
      const label = m[2].trim().split(/\s+/)[0].replace(/[^A-Za-z0-9_+#-]/g, "").slice(0, 24);
      const code = [];
      i += 1;
      while (i < lines.length) {
        const c = /^[ \t]*(`{3,}|~{3,})(.*)$/.exec(lines[i]);
        if (c && c[1][0] === run[0] && c[1].length >= run.length && !c[2].trim()) {
          i += 1;
          break;
        }
        code.push(lines[i].replace(/\t/g, "  "));
        i += 1;
      }
      blocks.push({ kind: "code", lines: code.length ? code : [""], label });
    } else if (/^\s*([-*_])(\s*\1){2,}\s*$/.test(line)) {
      blocks.push({ kind: "hr", lines: [] });
      i += 1;
    } else if ((m = /^\s*(#{1,6})\s+(.*)$/.exec(line))) {
      blocks.push({ kind: m[1].length === 1 ? "h1" : m[1].length === 2 ? "h2" : "h3", lines: [inlineText(m[2].replace(/\s*#+\s*$/, "")).trim()] });
      i += 1;
    } else if (isTableStart(i)) {
      const rows = [lines[i]];
      i += 2;
      while (i < lines.length && lines[i].trim() && lines[i].includes("|")) rows.push(lines[i++]);
      blocks.push({ kind: "table", lines: rows.map((r) => r.trim().replace(/^\||\|$/g, "").split("|").map((c) => inlineText(c.trim())).join("  |  ")) });
    } else if (/^\s*>/.test(line)) {
      const parts = [];
      while (i < lines.length && /^\s*>/.test(lines[i])) parts.push(lines[i++].replace(/^\s*>\s?/, ""));
      blocks.push({ kind: "quote", lines: [inlineText(parts.join(" "))] });
    } else if ((m = /^(\s*)([-*+]|\d+[.)])\s+(.*)$/.exec(line))) {
      const indent = Math.min(24, Math.floor(m[1].length / 2) * 12);
      const task = /^\[([ xX])\]\s+(.*)$/.exec(m[3]);
      let text;
      if (task) text = `[${task[1].trim() ? "x" : " "}] ${inlineText(task[2])}`;
      else if (/\d/.test(m[2])) text = `${parseInt(m[2], 10)}. ${inlineText(m[3])}`;
      else text = `• ${inlineText(m[3])}`;
      blocks.push({ kind: "list", lines: [text], indent });
      i += 1;
    } else {
      const parts = [line.trim()];
      i += 1;
      while (i < lines.length && lines[i].trim() && !special(i)) parts.push(lines[i++].trim());
      blocks.push({ kind: "paragraph", lines: [inlineText(parts.join(" "))] });
    }
  }
  return blocks;
}

const n1 = (v) => v.toFixed(1);
const n3 = (c) => c.map((v) => v.toFixed(3)).join(" ");

export function pdfFile(text, title) {
  const state = { lossy: false };
  const pages = [[]];
  let y = TOP;
  let content = false;
  const ops = () => pages.at(-1);
  const newPage = () => {
    pages.push([]);
    y = TOP;
    content = false;
  };
  const ensure = (h) => {
    if (y - h < BOTTOM && content) newPage();
  };
  const str = (s) => `(${[...s].map((c) => encodeChar(c, state)).join("")}) Tj`;
  const drawText = (s, x, at, font, size, colour = colours.text) => {
    ops().push("BT", `${n3(colour)} rg`, `/${font} ${size} Tf`, `1 0 0 1 ${n1(x)} ${n1(at)} Tm`, str(s), "ET");
    content = true;
  };
  const drawRule = (x0, y0, x1, y1, width, colour) => ops().push("q", `${n3(colour)} RG`, `${width} w`, `${n1(x0)} ${n1(y0)} m`, `${n1(x1)} ${n1(y1)} l`, "S", "Q");
  const drawBox = (x, y0, w, h, colour) => ops().push("q", `${n3(colour)} rg`, `${n1(x)} ${n1(y0)} ${n1(w)} ${n1(h)} re`, "f", "Q");
  const flowing = (lines, x, font, size, lh, colour, first = x) => {
    lines.forEach((l, k) => {
      ensure(lh);
      drawText(l, k === 0 ? first : x, y, font, size, colour);
      y -= lh;
    });
  };

  for (const b of blocksOf(text, title)) {
    if (b.kind === "title") {
      const ls = wrapWords(b.lines[0], chars(TEXT_W, 18, "F2"));
      ensure(ls.length * 23 + 18);
      for (const l of ls) {
        drawText(l, LEFT, y, "F2", 18);
        y -= 23;
      }
      drawRule(LEFT, y + 8, RIGHT, y + 8, 1.5, colours.accent);
      y -= 10;
    } else if (b.kind === "h1" || b.kind === "h2" || b.kind === "h3") {
      const size = { h1: 14.5, h2: 12.5, h3: 11 }[b.kind];
      const lh = size + 5;
      const ls = wrapWords(b.lines[0], chars(TEXT_W, size, "F2"));
      y -= 6;
      ensure(ls.length * lh + 14);
      for (const l of ls) {
        drawText(l, LEFT, y, "F2", size, b.kind === "h2" ? colours.accent : colours.text);
        y -= lh;
      }
      y -= 3;
    } else if (b.kind === "hr") {
      ensure(16);
      y -= 4;
      drawRule(LEFT, y, RIGHT, y, 0.75, colours.rule);
      y -= 12;
    } else if (b.kind === "quote") {
      const ls = wrapWords(b.lines[0], chars(490, 10.5, "F1"));
      ensure(Math.min(ls.length, 2) * 15 + 10);
      for (const l of ls) {
        ensure(15);
        drawText(l, 68, y, "F1", 10.5, colours.grey);
        drawRule(58, y - 4, 58, y + 11, 2, colours.accent);
        y -= 15;
      }
      y -= 6;
    } else if (b.kind === "list") {
      const x = LEFT + b.indent + 10;
      flowing(wrapWords(b.lines[0], chars(TEXT_W - b.indent - 10, 10.5, "F1")), x + 10, "F1", 10.5, 15, colours.text, x);
      y -= 2;
    } else if (b.kind === "paragraph") {
      flowing(wrapWords(b.lines[0], chars(TEXT_W, 10.5, "F1")), LEFT, "F1", 10.5, 15, colours.text);
      y -= 6;
    } else if (b.kind === "table") {
      b.lines.forEach((row, k) => {
        const font = k === 0 ? "F2" : "F1";
        const ls = wrapWords(row, chars(496, 9.5, font));
        ensure(ls.length * 14 + 6);
        if (k === 0) drawBox(LEFT, y - ls.length * 14 + 10, TEXT_W, ls.length * 14 + 4, colours.box);
        for (const l of ls) {
          drawText(l, 58, y, font, 9.5);
          y -= 14;
        }
        drawRule(LEFT, y + 9, RIGHT, y + 9, 0.5, colours.rule);
      });
      y -= 8;
    } else if (b.kind === "code") {
      const per = chars(484, 9, "F3");
      let rest = b.lines.flatMap((l) => {
        const out = [];
        for (let s = l; ; s = s.slice(per)) {
          out.push(s.slice(0, per));
          if (s.length <= per) break;
        }
        return out;
      });
      if (b.label) {
        ensure(14);
        drawText(`[${b.label}]`, LEFT, y, "F2", 8.5, colours.accent);
        y -= 14;
      }
      while (rest.length) {
        if ((y - BOTTOM - 16) / 12.5 < 2 && content) newPage();
        const fit = Math.max(1, Math.floor((y - BOTTOM - 14) / 12.5));
        const chunk = rest.slice(0, fit);
        rest = rest.slice(fit);
        const h = chunk.length * 12.5 + 12;
        const boxBottom = y - h + 10;
        drawBox(LEFT, boxBottom, TEXT_W, h, colours.box);
        chunk.forEach((l, k) => drawText(l, 64, y - 2 - k * 12.5, "F3", 9));
        y = boxBottom - 10;
        if (rest.length) newPage();
      }
    }
  }
  pages.forEach((p, i) => {
    const label = `${i + 1} / ${pages.length}`;
    p.push("BT", `${n3(colours.grey)} rg`, "/F1 8.5 Tf", `1 0 0 1 ${n1(558 - label.length * 4.6)} 28.0 Tm`, str(label), "ET");
  });

  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    `<< /Type /Pages /Kids [${pages.map((_, i) => `${6 + 2 * i} 0 R`).join(" ")}] /Count ${pages.length} >>`,
    ...["Helvetica", "Helvetica-Bold", "Courier"].map((f) => `<< /Type /Font /Subtype /Type1 /BaseFont /${f} /Encoding /WinAnsiEncoding >>`),
  ];
  pages.forEach((p, i) => {
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${W} 792] /Contents ${7 + 2 * i} 0 R /Resources << /Font << /F1 3 0 R /F2 4 0 R /F3 5 0 R >> >> >>`);
    const stream = p.join("\n");
    objects.push(`<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`);
  });
  let out = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((body, k) => {
    offsets.push(out.length);
    out += `${k + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n${offsets.map((o) => `${String(o).padStart(10, "0")} 00000 n \n`).join("")}`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  const bytes = new Uint8Array(out.length);
  for (let k = 0; k < out.length; k += 1) bytes[k] = out.charCodeAt(k);
  return { bytes, pages: pages.length, lossy: state.lossy };
}
