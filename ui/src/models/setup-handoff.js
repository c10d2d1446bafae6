// Set by the first run when the person chose to search the model hub: the
// Models screen shows its setup-done notice on the Discover tab once and
// takes the flag back.
import { signal } from "@preact/signals";

export const hubSetupPending = signal(false);

export function takeHubSetup() {
  const pending = hubSetupPending.peek();
  hubSetupPending.value = false;
  return pending;
}
