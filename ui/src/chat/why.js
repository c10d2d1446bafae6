// "Why this answer": each sentence of an answer with the memories it
// shares words with, matched here on the words alone. Pure functions.

const STOP = new Set(("a an the and or but if of to in on at by for with about as from into than then so that this these those it its is are " +
  "was were be been being am do does did done have has had having will would shall should can could may might must not no yes what what's " +
  "who whom whose where when why how which i i'm i've i'll i'd me my mine myself we our ours us you your yours he she they them his her " +
  "their person person's persons user know tell please any some there here just very also too all one up out over again still now get got " +
  "like love say said في من إلى الى على عن أن ان هل ما ماذا أنا انا لي هو هي").split(" "));

// The sentences of an answer's text, code blocks left out.
export function sentencesOf(text) {
  const lines = [];
  let inCode = false;
  for (const line of String(text ?? "").replace(/\r\n?/g, "\n").split("\n")) {
    if (/^\s*```/.test(line)) {
      inCode = !inCode;
      lines.push("");
      continue;
    }
    if (inCode) {
      lines.push("");
      continue;
    }
    lines.push(line.replace(/^\s*(#{1,6}\s+|[-*+]\s+|>\s*|\d+[.)]\s+)/, "").replace(/\*\*|__|`/g, ""));
  }
  return lines
    .flatMap((line) => line.split(/(?<=[.!?؟])\s+/))
    .map((piece) => piece.trim())
    .filter((piece) => /[\p{L}\p{N}]/u.test(piece));
}

// The distinct words of a text worth matching on, sorted.
export function wordsOf(text) {
  const words = new Set();
  for (const raw of String(text ?? "").toLowerCase().replace(/[\u2018\u2019]/g, "'").split(/[^\p{L}\p{N}']+/u)) {
    const trimmed = raw.replace(/^'+|'+$/g, "");
    if (!trimmed) continue;
    if (STOP.has(trimmed)) continue; // "what's", "i'm" and the like, whole
    for (const word of trimmed.split("'")) {
      if ([...word].length > 1 && !STOP.has(word)) words.add(word);
    }
  }
  return [...words].sort();
}

// refs: the message's memoryRefs. Answers {sentences: [{text, refs}],
// unmatched: [ref], forgotten (count)}.
export function explain(text, refs) {
  let forgotten = 0;
  const candidates = [];
  (Array.isArray(refs) ? refs : []).forEach((ref, position) => {
    if (!ref) return;
    const snippet = String(ref.snippet ?? "");
    if (ref.forgotten === true && (!ref.profile || !snippet)) {
      forgotten += 1;
      return;
    }
    if (snippet.trim()) candidates.push({ ref, position, words: new Set(wordsOf(snippet)) });
  });
  const used = new Set();
  const sentences = sentencesOf(text).map((sentence) => {
    const words = wordsOf(sentence);
    const matched = candidates
      .map((c) => ({ c, shared: words.filter((w) => c.words.has(w)).length }))
      .filter((x) => x.shared > 0)
      .sort((a, b) => b.shared - a.shared || a.c.position - b.c.position);
    for (const x of matched) used.add(x.c);
    return { text: sentence, refs: matched.map((x) => x.c.ref) };
  });
  return { sentences, unmatched: candidates.filter((c) => !used.has(c)).map((c) => c.ref), forgotten };
}
