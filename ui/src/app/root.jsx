// The app root: the starting screen until the lock state and the launch
// flags are known, the lock screen while locked, and otherwise the shell.
import { useEffect, useLayoutEffect, useState } from "preact/hooks";
import { call, launchFlags } from "../ipc/client.js";
import { StartingScreen } from "../shell/starting.jsx";
import { LockScreen } from "../shell/lock-screen.jsx";
import { Shell } from "../shell/shell.jsx";
import { createAppLockClient } from "../shell/app-lock.js";
import { startupWords } from "./startup-words.js";

let shared = null;
export function appLock() {
  if (!shared) shared = createAppLockClient({ call });
  return shared;
}

export function AppRoot() {
  const client = appLock();
  const [flagsRead, setFlagsRead] = useState(launchFlags.loaded);
  const [words, setWords] = useState("");
  // Asked as soon as the root is in the page, not after the next frame: the
  // shell cannot show before both answers.
  useLayoutEffect(() => {
    client.start();
    let live = true;
    launchFlags.read().then(() => live && setFlagsRead(true));
    return () => {
      live = false;
      client.stop();
    };
  }, []);
  const gate = client.gate.value;
  // While starting, say how far start-up got.
  useEffect(() => {
    if (gate !== "starting") return undefined;
    let live = true;
    let timer = null;
    const poll = async () => {
      try {
        const report = await call("startup_state");
        if (live) setWords(startupWords(report));
      } catch {
        // The bridge may not be up yet.
      }
      if (live) timer = setTimeout(poll, 500);
    };
    poll();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [gate]);

  if (gate === "locked") return <LockScreen client={client} />;
  if (gate === "open" && flagsRead) return <Shell />;
  return <StartingScreen state={words} />;
}
