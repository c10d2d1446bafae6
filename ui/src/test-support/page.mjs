// A small stand-in for the page's root element and web storage, which node
// does not have; the real page runs in the end-to-end tests.
export class MemoryStorage {
  constructor(entries = {}) {
    this.map = new Map(Object.entries(entries));
  }
  get length() {
    return this.map.size;
  }
  key(i) {
    return [...this.map.keys()][i] ?? null;
  }
  getItem(k) {
    return this.map.has(k) ? this.map.get(k) : null;
  }
  setItem(k, v) {
    this.map.set(k, String(v));
  }
  removeItem(k) {
    this.map.delete(k);
  }
  clear() {
    this.map.clear();
  }
}

export class FakeElement {
  constructor(attrs = {}) {
    this.attrs = new Map(Object.entries(attrs));
    this.props = new Map();
    this.style = { setProperty: (k, v) => this.props.set(k, v), getPropertyValue: (k) => this.props.get(k) ?? "" };
    this.isConnected = true;
    this.focused = false;
  }
  getAttribute(k) {
    return this.attrs.has(k) ? this.attrs.get(k) : null;
  }
  setAttribute(k, v) {
    this.attrs.set(k, String(v));
  }
  removeAttribute(k) {
    this.attrs.delete(k);
  }
  hasAttribute(k) {
    return this.attrs.has(k);
  }
  focus() {
    this.focused = true;
    if (this.doc) this.doc.activeElement = this;
  }
}

// Installs a window with local storage and a document with a root element.
export function installPage({ storage = new MemoryStorage(), navigator: nav } = {}) {
  const documentElement = new FakeElement({ lang: "en" });
  globalThis.window = { localStorage: storage };
  globalThis.document = Object.assign(new EventTarget(), { documentElement });
  if (nav) Object.defineProperty(globalThis, "navigator", { value: nav, configurable: true });
  return { storage, root: documentElement };
}
