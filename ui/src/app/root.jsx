// The app root: decides between the full-window screens. Until the lock and
// start-up state can be read it shows the starting screen, with the start-up
// state and the build read through the command bridge.
import { useEffect, useState } from "preact/hooks";
import { call } from "../ipc/client.js";
import { StartingScreen } from "../shell/starting.jsx";
import { startupWords } from "./startup-words.js";

export function AppRoot() {
  const [state, setState] = useState("");
  const [build, setBuild] = useState("");
  useEffect(() => {
    let timer = null;
    let live = true;
    let built = false;
    // The bridge may come up after the page's first instant: both calls are
    // tried again until they answer.
    const poll = async () => {
      try {
        if (!built) {
          const info = await call("build_info");
          if (!live) return;
          built = true;
          setBuild(`${info.version} · ${String(info.commit).slice(0, 12)}`);
        }
        const report = await call("startup_state");
        if (!live) return;
        setState(startupWords(report));
        if (report.starting) timer = setTimeout(poll, 500);
      } catch (error) {
        if (live) timer = setTimeout(poll, 500);
      }
    };
    poll();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, []);
  return <StartingScreen state={state} build={build} />;
}
