// Hooks run before the page reloads after its data was reset.
const hooks = new Set();

export function onDataReset(hook) {
  hooks.add(hook);
  return () => hooks.delete(hook);
}

export function runResetHooks() {
  for (const hook of [...hooks]) {
    try {
      hook();
    } catch {
      // One hook's failure does not stop the others or the reload.
    }
  }
}
