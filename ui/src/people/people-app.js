// The window's one people store on the app's client.
import { appClient } from "../ipc/client.js";
import { errorText } from "../ipc/errors.js";
import { createPeopleStore } from "./people-store.js";

let store = null;
export function peopleStore() {
  if (!store) store = createPeopleStore(appClient, { clientText: (e) => errorText(e) });
  return store;
}
