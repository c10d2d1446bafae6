// Clearing finished downloads while the Models screen is open: a done row
// stays 6 s once its model is in the library. A model that does not show
// up is looked for again 400 ms and 1500 ms later and its row goes anyway,
// so a row never waits forever on a list that will not change.
export const CLEAR_MS = 6000;
const RETRIES_MS = [400, 1500];

// port: installedHas(modelId), reload() → promise, clear(id), and the
// timer pair setTimeout/clearTimeout (fake ones in tests).
export function createClearing(port) {
  const set = port.setTimeout ?? ((fn, ms) => setTimeout(fn, ms));
  const unset = port.clearTimeout ?? ((id) => clearTimeout(id));
  const pending = new Map();

  const schedule = (id, fn, ms) => {
    const timer = set(() => {
      if (pending.get(id) !== timer) return;
      pending.delete(id);
      fn();
    }, ms);
    pending.set(id, timer);
  };
  const removeLater = (id) => schedule(id, () => port.clear(id), CLEAR_MS);
  const lookAgain = (record, step) => {
    if (port.installedHas(record.modelId)) return removeLater(record.id);
    if (step >= RETRIES_MS.length) return removeLater(record.id);
    schedule(record.id, () => {
      pending.set(record.id, "reloading");
      Promise.resolve(port.reload()).catch(() => {}).then(() => {
        if (pending.get(record.id) === "reloading") lookAgain(record, step + 1);
      });
    }, RETRIES_MS[step]);
  };

  return {
    // Called with every records value the store holds.
    update(records) {
      for (const [id, timer] of [...pending]) {
        if (records[id]?.state !== "done") {
          if (timer !== "reloading") unset(timer);
          pending.delete(id);
        }
      }
      for (const record of Object.values(records)) {
        if (record.state !== "done" || pending.has(record.id)) continue;
        if (port.installedHas(record.modelId) || record.speech) removeLater(record.id);
        else {
          pending.set(record.id, "reloading");
          Promise.resolve(port.reload()).catch(() => {}).then(() => {
            if (pending.get(record.id) === "reloading") lookAgain(record, 0);
          });
        }
      }
    },
    stop() {
      for (const timer of pending.values()) if (timer !== "reloading") unset(timer);
      pending.clear();
    },
  };
}
