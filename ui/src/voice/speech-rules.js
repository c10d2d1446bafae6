// The rules that speaking rests on: which voice speaks a language, which
// language a text is written in, where a sentence ends, and what of a
// Markdown answer is worth saying aloud.

const baseOf = (tag) => String(tag ?? "").replace(/_/g, "-").split("-")[0].toLowerCase();
const regionOf = (tag) => (String(tag ?? "").replace(/_/g, "-").split("-")[1] ?? "").toLowerCase();

// The voice for a language tag, or null. `settings` holds `voiceByLang`
// and the older single `voiceName`.
export function chooseVoice(voices, tag, settings = {}) {
  const base = baseOf(tag);
  const region = regionOf(tag);
  const mine = (voices ?? []).filter((v) => baseOf(v.lang) === base);
  if (!base || !mine.length) return null;
  const named = (name) => (typeof name === "string" && name ? mine.find((v) => v.name === name) : undefined);
  const preferred = named(settings?.voiceByLang?.[base]) ?? named(settings?.voiceName);
  if (preferred) return preferred;
  return mine.find((v) => v.isDefault && regionOf(v.lang) === region)
    ?? mine.find((v) => v.isDefault)
    ?? (region ? mine.find((v) => regionOf(v.lang) === region) : undefined)
    ?? mine[0];
}

// A language code's name in a language, the code itself when unknown.
export function languageName(code, inLanguage) {
  try {
    return new Intl.DisplayNames([inLanguage || "en"], { type: "language" }).of(code) || code;
  } catch {
    return code;
  }
}

// Scripts and the languages each also fits.
const SCRIPTS = [
  ["ar", /[\u0600-\u06FF\u0750-\u077F\u08A0-\u08FF\uFB50-\uFDFF\uFE70-\uFEFF]/u, ["ur", "fa", "ps", "ug"]],
  ["hi", /[\u0900-\u097F]/u, ["mr", "ne"]],
  ["bn", /[\u0980-\u09FF]/u, []],
  ["pa", /[\u0A00-\u0A7F]/u, []],
  ["ta", /[\u0B80-\u0BFF]/u, []],
  ["th", /[\u0E00-\u0E7F]/u, []],
  ["ja", /[\u3040-\u30FF\u31F0-\u31FF]/u, []],
  ["ko", /[\uAC00-\uD7AF\u1100-\u11FF\u3130-\u318F]/u, []],
  ["zh", /[\u3400-\u4DBF\u4E00-\u9FFF]/u, ["ja"]],
  ["ru", /[\u0400-\u04FF]/u, ["uk", "bg", "sr"]],
  ["el", /[\u0370-\u03FF]/u, []],
  ["he", /[\u0590-\u05FF]/u, []],
];
const URDU = /[ٹڈڑںےۓہھ]/u;
const PERSIAN = /[پچژگکی]/u;
export const LATIN_LANGS = ["en", "de", "es", "fr", "pt", "tr", "id"];

// Frequent short words of each Latin language.
const WORDS = {
  en: "the and you that this with for are was have not but what all were when your can said there which they from will would been has more her his him one about into than them then some could only other also its our out who how very just because these those should where being",
  de: "der die das und ist nicht ich sie mit den dem des ein eine einen auch auf für sich von wir ihr aber wie noch nach bei oder wenn nur kann sind war hat haben werden wird schon mehr sehr doch dann dass zum zur uns man mir mich",
  es: "el la los las que y de del en un una es por con para no se lo su al como más pero sus le ya o este sí porque esta entre cuando muy sin sobre también me hasta hay donde quien desde todo nos durante todos uno les ni contra otros ese eso ante ellos",
  fr: "le la les et est des une un du de dans pour pas que qui sur avec ne se ce il elle nous vous ils sont par plus mais ou où au aux cette son sa ses leur été être fait comme tout très bien aussi sans sous chez donc alors même",
  pt: "o a os as e é do da dos das em um uma para com não que se por mais mas como ao aos na no nas nos seu sua seus suas ele ela eles foi ser está são tem muito também já quando isso isto esse essa pelo pela você",
  tr: "ve bir bu da de için ile ne çok daha gibi ama ben sen o biz siz onlar var yok olan olarak kadar sonra şey her en mi mı mu mü değil ki diye şu hem ya veya nasıl neden ise bunu şimdi",
  id: "dan yang di ke dari ini itu dengan untuk tidak ada pada juga akan atau saya kami kita mereka dia adalah bisa sudah telah karena jika tetapi oleh dalam lebih sangat seperti hanya masih harus belum apa siapa bagaimana",
};
const WORD_LANGS = new Map();
for (const [lang, list] of Object.entries(WORDS)) {
  for (const w of list.split(" ")) WORD_LANGS.set(w, [...(WORD_LANGS.get(w) ?? []), lang]);
}

const LETTER_SCORES = [
  [/[ğşıĞŞİ]/gu, { tr: 4 }],
  [/ß/gu, { de: 5 }],
  [/[äÄ]/gu, { de: 3 }],
  [/[öüÖÜ]/gu, { de: 1.5, tr: 1.5 }],
  [/[ñÑ¿¡]/gu, { es: 4.5 }],
  [/[ãõÃÕ]/gu, { pt: 4.5 }],
  [/[çÇ]/gu, { fr: 1.2, pt: 1.2, tr: 1.2 }],
  [/[œæèùëïŒÆÈÙËÏ]/gu, { fr: 2.5 }],
  [/[êâôÊÂÔ]/gu, { fr: 1.2, pt: 1.2 }],
  [/[îûÎÛ]/gu, { fr: 2 }],
  [/[àÀ]/gu, { fr: 1.5, pt: 0.8 }],
  [/[éÉ]/gu, { fr: 0.6, es: 0.6, pt: 0.6 }],
  [/[áíóúÁÍÓÚ]/gu, { es: 0.6, pt: 0.6 }],
];
const ELISION = /(?:^|[^\p{L}])(c'est|j'ai|n'est|qu'|l'|d'|s'|m'|t')/giu;

export function latinScores(text) {
  const score = Object.fromEntries(LATIN_LANGS.map((l) => [l, 0]));
  for (const [re, adds] of LETTER_SCORES) {
    const n = (text.match(re) ?? []).length;
    for (const [lang, add] of Object.entries(adds)) score[lang] += n * add;
  }
  const plain = text.replace(/[’]/g, "'");
  score.fr += ([...plain.matchAll(ELISION)].length) * 2.5;
  for (const word of plain.toLowerCase().match(/\p{L}+/gu) ?? []) {
    const langs = WORD_LANGS.get(word);
    if (!langs) continue;
    const add = langs.length === 1 ? 2.5 : langs.length === 2 ? 1 : 0.3;
    for (const lang of langs) score[lang] += add;
  }
  return score;
}

function latinGuess(text, fallback) {
  const score = latinScores(text);
  const ranked = [...LATIN_LANGS].sort((a, b) => score[b] - score[a] || LATIN_LANGS.indexOf(a) - LATIN_LANGS.indexOf(b));
  const [best, second] = ranked;
  const lead = score[best] - score[second];
  if (!LATIN_LANGS.includes(fallback)) return score[best] >= 2.5 && lead >= 1.5 ? best : fallback;
  if (best === fallback) return fallback;
  return score[best] >= 4 && lead >= 2 && score[best] - score[fallback] >= 2.5 ? best : fallback;
}

// The two-letter language a text is written in, `fallback` when unclear.
export function detectLanguage(text, fallbackTag = "en") {
  const fallback = baseOf(fallbackTag) || "en";
  const letters = [...String(text ?? "")].filter((c) => /\p{L}/u.test(c));
  if (!letters.length) return fallback;
  const counts = new Map();
  let latin = 0;
  for (const c of letters) {
    if (/\p{Script=Latin}/u.test(c)) {
      latin += 1;
      continue;
    }
    const hit = SCRIPTS.find(([, re]) => re.test(c));
    if (hit) counts.set(hit[0], (counts.get(hit[0]) ?? 0) + 1);
  }
  if (counts.get("ja") && counts.get("zh")) {
    counts.set("ja", counts.get("ja") + counts.get("zh"));
    counts.delete("zh");
  }
  let top = null;
  for (const [lang, n] of counts) if (!top || n > top[1]) top = [lang, n];
  if (!top || top[1] <= letters.length / 2) {
    return latin > letters.length / 2 ? latinGuess(String(text), fallback) : fallback;
  }
  const [lang] = top;
  const fits = SCRIPTS.find(([l]) => l === lang)[2];
  if (lang === "ar" && URDU.test(text)) return "ur";
  if (lang === fallback || fits.includes(fallback)) return fallback;
  if (lang === "ar") return PERSIAN.test(text) ? "fa" : "ar";
  return lang;
}

// Sentences taken off the front of streamed text.
const HARD_ENDS = "。！？؟۔।॥";
const ENDS = ".!?…" + HARD_ENDS;
const CLOSERS = "\"'”’»)]}」』】）";
const ABBREVIATIONS = new Set(["mr", "mrs", "ms", "dr", "prof", "sr", "jr", "st", "mt", "vs", "etc", "e.g", "i.e", "no", "fig", "approx", "inc", "ltd", "co", "dept", "est", "min", "max", "avg", "vol", "ch", "pp", "cf", "al", "u.s", "u.k", "a.m", "p.m"]);
export const MAX_PIECE = 220;

function abbreviationBefore(buffer, at) {
  let i = at;
  while (i > 0 && /[\p{L}\p{N}.]/u.test(buffer[i - 1])) i -= 1;
  const word = buffer.slice(i, at);
  if (ABBREVIATIONS.has(word.toLowerCase())) return true;
  return word.length === 1 && /\p{Lu}/u.test(word);
}

// The index just after the first sentence end, -1 for none yet.
function findEnd(buffer, flushing) {
  for (let i = 0; i < buffer.length; i += 1) {
    const c = buffer[i];
    if (c === "\n") {
      if (buffer.slice(0, i).trim()) return i + 1;
      continue;
    }
    if (HARD_ENDS.includes(c)) {
      let j = i + 1;
      while (j < buffer.length && (ENDS.includes(buffer[j]) || CLOSERS.includes(buffer[j]))) j += 1;
      return j;
    }
    if (".!?…".includes(c)) {
      let j = i + 1;
      while (j < buffer.length && (ENDS.includes(buffer[j]) || CLOSERS.includes(buffer[j]))) j += 1;
      if (j >= buffer.length) {
        if (!flushing) return -1;
        continue;
      }
      if (!/\s/.test(buffer[j])) {
        i = j - 1;
        continue;
      }
      if (j - i === 1 && c === "." && abbreviationBefore(buffer, i)) continue;
      return j;
    }
  }
  return -1;
}

function forcedCut(buffer) {
  const head = buffer.slice(0, MAX_PIECE);
  let best = -1;
  for (const mark of [", ", "; ", "، ", "、"]) {
    const at = head.lastIndexOf(mark);
    if (at >= 0) best = Math.max(best, at + mark.length);
  }
  if (best > MAX_PIECE / 3) return best;
  const space = head.lastIndexOf(" ");
  return space > 0 ? space + 1 : MAX_PIECE;
}

export function createSplitter() {
  let buffer = "";
  const take = (flushing) => {
    const out = [];
    for (;;) {
      let end = findEnd(buffer, flushing);
      if (end < 0 && buffer.length >= MAX_PIECE) end = forcedCut(buffer);
      if (end < 0) break;
      const piece = buffer.slice(0, end).trim();
      buffer = buffer.slice(end);
      if (piece) out.push(piece);
    }
    return out;
  };
  return {
    push: (text) => {
      buffer += String(text ?? "");
      return take(false);
    },
    flush: () => {
      const out = take(true);
      const rest = buffer.trim();
      buffer = "";
      if (rest) out.push(rest);
      return out;
    },
  };
}

export function splitSentences(text) {
  const s = createSplitter();
  return [...s.push(text), ...s.flush()];
}

const URL_RE = /\b(?:https?:\/\/|www\.)\S+/giu;

// What of a streamed live answer is said.
export function liveSpeakable(text) {
  return String(text ?? "")
    .replace(/(```|~~~)[\s\S]*?(\1|$)/g, " ")
    .replace(/`([^`]*)`/g, "$1")
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(URL_RE, " ")
    .replace(/^\s*(?:#{1,6}\s+|>\s*|[-*+]\s+|\d+[.)]\s+)/u, "")
    .replace(/[*_~#>|]/g, " ")
    .replace(/\s+/g, " ")
    .trim();
}

const PICTURES = /[\p{Extended_Pictographic}\u{1F1E6}-\u{1F1FF}\u200D\uFE0E\uFE0F\u20E3]/gu;

// The sentences of a stored answer that read aloud says.
export function readAloudSentences(markdown, words = { codeBlock: "code block", formula: "formula" }) {
  let text = String(markdown ?? "").replace(/\r\n?/g, "\n");
  text = text.replace(/(^|\n)[ \t]*(```|~~~)[^\n]*\n?[\s\S]*?(?:\n[ \t]*\2[ \t]*(?=\n|$)|$)/g, `$1\n\n${words.codeBlock}.\n\n`);
  text = text.replace(/`([^`\n]*)`/g, "$1");
  text = text.replace(/\$\$[\s\S]+?\$\$/g, ` ${words.formula} `);
  text = text.replace(/\\\[[\s\S]+?\\\]/g, ` ${words.formula} `);
  text = text.replace(/(^|[^\\$\w])\$(?=\S)([^$\n]*?\S)\$(?!\d)/g, `$1 ${words.formula} `);
  text = text.replace(/\\\(([\s\S]+?)\\\)/g, ` ${words.formula} `);
  text = text.replace(/!\[([^\]]*)\]\([^)]*\)/g, "$1").replace(/\[([^\]]*)\]\([^)]*\)/g, "$1");
  text = text.replace(/<[^>\n]+>/g, " ").replace(URL_RE, " ");
  const lines = text.split("\n").filter((line) => !/^\s*([-*_])(\s*\1){2,}\s*$/.test(line) && !/^\s*\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?\s*$/.test(line));
  text = lines.map((line) => line
    .replace(/^\s*(?:#{1,6}\s+|(?:>\s*)+|[-*+]\s+(?:\[[ xX]\]\s+)?|\d+[.)]\s+(?:\[[ xX]\]\s+)?|\[[ xX]\]\s+)/u, "")
    .replace(/\|/g, " ")
    .replace(/(\*\*|__|~~)(?=\S)([\s\S]*?\S)\1/g, "$2")
    .replace(/(^|[^\p{L}\p{N}*])\*(?=\S)([^*]*?\S)\*/gu, "$1$2")
    .replace(/(^|[^\p{L}\p{N}_])_(?=\S)([^_]*?\S)_(?![\p{L}\p{N}])/gu, "$1$2")
    .replace(PICTURES, "")
    .replace(/[ \t]+/g, " ")
    .trim()).join("\n");
  return splitSentences(text).filter((s) => /[\p{L}\p{N}]/u.test(s));
}
