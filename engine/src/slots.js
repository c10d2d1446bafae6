// The engine's parallel slots: one context sequence each, handed to one
// request at a time. A chat request gets the free slot whose cached tokens
// share the longest prefix with its prompt, so a restored or earlier
// conversation is continued where its cache is.

export class SlotPool {
  constructor(sequences) {
    this.slots = sequences.map((seq, id) => ({ id, seq, busy: false, used: 0 }));
    this.waiters = [];
    this.clock = 0;
  }

  get size() { return this.slots.length; }

  // Tokens one slot holds (every slot holds the same).
  get contextSize() { return this.slots[0].seq.contextSize; }

  #pick(prompt) {
    let best = null, bestLen = -1;
    for (const s of this.slots) {
      if (s.busy) continue;
      const tokens = s.seq.contextTokens;
      let n = 0;
      if (prompt) while (n < tokens.length && n < prompt.length && tokens[n] === prompt[n]) n++;
      // Longest prefix first; among equals the least recently used.
      if (n > bestLen || (n === bestLen && s.used < best.used)) { best = s; bestLen = n; }
    }
    return best;
  }

  // Resolves to a slot for this prompt once one is free.
  acquire(prompt) {
    return this.#wait(() => this.#pick(prompt));
  }

  // Resolves to the slot with this id once it is free.
  acquireId(id) {
    return this.#wait(() => (this.slots[id].busy ? null : this.slots[id]));
  }

  release(slot) {
    slot.busy = false;
    slot.used = ++this.clock;
    const waiting = this.waiters.splice(0);
    for (const w of waiting) this.#try(w);
  }

  #wait(choose) {
    return new Promise((resolve) => this.#try({ choose, resolve }));
  }

  #try(w) {
    const slot = w.choose();
    if (!slot) { this.waiters.push(w); return; }
    slot.busy = true;
    w.resolve(slot);
  }
}
