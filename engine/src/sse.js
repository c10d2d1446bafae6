// Writes server-sent events to a response, coalescing the events of tokens
// that come faster than the client could use them. One write to a loopback
// socket whose reader sleeps costs far more than a fast model takes per token,
// so a token's events go out at once only when the stream has been quiet for
// HOLD_MS; otherwise they join the next write, at most HOLD_MS later. One rule:
// events leave in the order they were sent, and nothing is held past end().

export const HOLD_MS = 8;

export class EventStream {
  // isClosed(): the client is gone, so nothing more is written.
  constructor(res, isClosed, { holdMs = HOLD_MS } = {}) {
    this.res = res;
    this.isClosed = isClosed;
    this.holdMs = holdMs;
    this.pending = "";
    this.lastWrite = -Infinity; // when held events last went out
    this.timer = null;
  }

  // Sends one event now, after any held ones.
  send(value) {
    this.#write(this.pending + `data: ${typeof value === "string" ? value : JSON.stringify(value)}\n\n`, false);
  }

  // Sends one event of a generated token: now, or with the next write when
  // one went out less than holdMs ago.
  sendToken(value) {
    const event = `data: ${JSON.stringify(value)}\n\n`;
    const since = performance.now() - this.lastWrite;
    if (since >= this.holdMs && this.timer === null) {
      this.#write(this.pending + event, true);
      return;
    }
    this.pending += event;
    if (this.timer === null) this.timer = setTimeout(() => this.flush(), Math.max(0, this.holdMs - since));
  }

  // Writes whatever is held.
  flush() {
    if (this.pending) this.#write(this.pending, true);
    else this.#stopTimer();
  }

  // Only token writes start a hold: the first token never waits on the header chunk.
  #write(text, token) {
    this.#stopTimer();
    this.pending = "";
    if (token) this.lastWrite = performance.now();
    if (!this.isClosed()) this.res.write(text);
  }

  #stopTimer() {
    if (this.timer !== null) { clearTimeout(this.timer); this.timer = null; }
  }
}
