// "Notify me when finished": once a download is done, a desktop notice
// names the model, when the person asked for notices.
import { fill } from "../strings/language.js";
import { modelsScreenText as t } from "../strings/tables/models-screen.js";

// plugin(command, args) reaches the window's notification service.
export function noticeOnDone(store, { wanted, plugin, nameFor, log = console.warn }) {
  return store.whenDone(async (record) => {
    if (!wanted()) return;
    try {
      await plugin("plugin:notification|notify", { title: fill(t.downloadFinished, { name: nameFor(record) }), body: "" });
    } catch {
      log("Could not show the download notice");
    }
  });
}
