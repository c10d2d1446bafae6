// The schedules store: the stored schedules and the run log, and the
// person's changes to them, each followed by a fresh load.
import { signal, batch, effect, untracked } from "@preact/signals";
import { errorText } from "../ipc/errors.js";
import { runsChanged } from "./schedule-runner.js";

export function createSchedulesStore(client) {
  const s = {
    schedules: signal([]), runs: signal([]), schedulesState: signal("loading"), schedulesError: signal(null),
  };
  let loaded = false;
  let generation = 0;

  s.loadSchedules = async () => {
    const mine = ++generation;
    s.schedulesState.value = loaded ? "ready" : "loading";
    try {
      await client.call("schedule_seed_builtin", {});
    } catch {
      // The list still shows what is stored.
    }
    try {
      const [list, runs] = await Promise.all([client.call("schedule_list", {}), client.call("schedule_runs", {})]);
      if (mine !== generation) return;
      loaded = true;
      batch(() => {
        s.schedules.value = Array.isArray(list) ? list : [];
        s.runs.value = Array.isArray(runs) ? runs : [];
        s.schedulesError.value = null;
        s.schedulesState.value = "ready";
      });
    } catch (error) {
      if (mine !== generation) return;
      batch(() => {
        s.schedulesError.value = errorText(error);
        s.schedulesState.value = "failed";
      });
    }
  };

  const change = async (command, args) => {
    s.schedulesError.value = null;
    try {
      await client.call(command, args);
    } catch (error) {
      s.schedulesError.value = errorText(error);
      return false;
    }
    await s.loadSchedules();
    return true;
  };

  s.saveSchedule = (record) => change("schedule_upsert", {
    id: record.id ?? null, name: record.name, expression: record.expression, action: record.action, enabled: record.enabled,
  });
  s.setEnabled = (id, enabled) => change("schedule_set_enabled", { id, enabled });
  s.deleteSchedule = (id) => change("schedule_delete", { id });

  // Reloads after every runner scan; answers the unsubscribe function.
  s.watchRuns = () => {
    let first = true;
    return effect(() => {
      void runsChanged.value;
      if (first) {
        first = false;
        return;
      }
      untracked(() => s.loadSchedules());
    });
  };
  return s;
}
