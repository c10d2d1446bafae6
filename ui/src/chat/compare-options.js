// The model options compare chooses its second model among: the picker's
// own rows (this device's models and the servers'), fetched servers kept
// for the window.
import { signal } from "@preact/signals";
import { chatBarText as bt } from "../strings/tables/chat-bar.js";
import { chatText } from "../strings/tables/chat.js";
import { compareText as t } from "../strings/tables/compare.js";
import { call } from "../ipc/client.js";
import { localOptions, serverOptions, assembleOptions, modelNameOf } from "./model-options.js";
import { secondOptions } from "./compare.js";
import { mainKeyOf } from "./compare-store.js";

export const compareServers = signal([]);

export function refreshCompareServers() {
  call("providers_list", {}).then(
    (r) => { compareServers.value = Array.isArray(r?.providers) ? r.providers : Array.isArray(r) ? r : []; },
    () => {},
  );
}

// {main, mainName, rows, memoryLimited, servers (usable server rows)}.
export function compareChoices(store, compare, { localOnly = false, usableRam = null } = {}) {
  const models = store.usableModels.value;
  const main = mainKeyOf(store);
  store.selectedModelKey.value; // re-read when the main model changes
  const local = localOptions(models, bt, { thisDevice: chatText.thisDevice });
  const servers = serverOptions(compareServers.value, bt, { localOnly });
  const options = assembleOptions(local, [], servers, bt);
  const { rows, memoryLimited } = secondOptions(options, t, { main, second: compare.second.value, models, usableRam });
  const mainName = main.startsWith("cloud:") ? main.slice(main.indexOf("/") + 1) : modelNameOf(main, [models, store.installedModels.value], bt);
  return { main, mainName, rows, memoryLimited, servers, models };
}
