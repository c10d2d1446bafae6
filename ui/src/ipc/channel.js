// Channels: the app numbers each channel's messages from 0 and ends it with
// an end mark carrying the count. Messages reach the handler strictly in
// order, each exactly once; after the end mark and every message before it,
// the handler is released.

const PREFIX = "__CHANNEL__:";
let nextId = 1;
const open = new Map();

export class Channel {
  constructor(onmessage = null) {
    this.id = nextId++;
    this.onmessage = onmessage;
    this._next = 0;
    this._held = new Map();
    this._endCount = null;
    this._released = false;
    open.set(this.id, this);
  }

  toJSON() {
    return PREFIX + this.id;
  }

  _frame(frame) {
    if (this._released || frame === null || typeof frame !== "object") return;
    if (frame.end === true) {
      this._endCount = typeof frame.count === "number" ? frame.count : this._next;
    } else if (typeof frame.index === "number" && frame.index >= this._next && !this._held.has(frame.index)) {
      this._held.set(frame.index, frame.message);
    }
    while (this._held.has(this._next)) {
      const message = this._held.get(this._next);
      this._held.delete(this._next);
      this._next += 1;
      if (typeof this.onmessage === "function") this.onmessage(message);
      if (this._released) return;
    }
    if (this._endCount !== null && this._next >= this._endCount) this._release();
  }

  _release() {
    this._released = true;
    this._held.clear();
    this.onmessage = null;
    open.delete(this.id);
  }
}

// Where the app pushes frames: window.__TOLVAR_IPC__.deliver(id, frame).
export function deliver(id, frame) {
  const channel = open.get(id);
  if (channel) channel._frame(frame);
}

// Folds a channel's messages into one state. `signal(initial)` makes a
// reactive cell ({value}); `batch(fn)` groups updates. Both default to plain
// cells so the store works without a framework.
export function createChannelStore(channel, { initial, reduce, isEnd }, { signal = plainSignal, batch = (fn) => fn() } = {}) {
  const state = signal(initial);
  const closed = signal(false);
  const count = signal(0);
  channel.onmessage = (message) => {
    if (closed.value) return;
    batch(() => {
      state.value = reduce(state.value, message);
      count.value = count.value + 1;
      if (isEnd(message)) closed.value = true;
    });
  };
  return { state, closed, count, close: () => { closed.value = true; } };
}

function plainSignal(value) {
  return { value };
}
