// Deep research before it searches: armed from the composer's options, the
// next message's text becomes a topic, and the plan the local model writes
// is shown for the person to go ahead with or leave.
import { signal } from "@preact/signals";
import { chatErrorText } from "../chat/reply.js";

// deps: call(command, args), flagOn(), networkBlocked() (the error's text
// when the network may not be used, else null).
export function createDeepResearch(deps) {
  const state = signal({ phase: "idle" });
  const arm = () => { if (deps.flagOn()) state.value = { phase: "armed" }; };
  const toggle = () => { if (state.peek().phase === "armed") state.value = { phase: "idle" }; else arm(); };
  const close = () => { state.value = { phase: "idle" }; };

  // True when a plan is shown; on false the composer keeps the text.
  async function plan(topic) {
    const trimmed = String(topic ?? "").trim();
    if (!trimmed || !deps.flagOn()) return false;
    const blocked = deps.networkBlocked();
    if (blocked) {
      state.value = { phase: "blocked", message: blocked };
      return false;
    }
    try {
      const answer = await deps.call("chat_deep_research_plan", { topic: trimmed });
      const steps = Array.isArray(answer?.steps) ? answer.steps.filter((x) => typeof x === "string") : [];
      state.value = { phase: "plan", topic: trimmed, steps, searchReady: answer?.searchReady === true };
      return true;
    } catch (error) {
      state.value = { phase: "blocked", message: chatErrorText(error) };
      return false;
    }
  }

  function goAhead() {
    const now = state.peek();
    if (now.phase !== "plan") return;
    const blocked = deps.networkBlocked();
    if (blocked) state.value = { phase: "blocked", message: blocked };
    else if (!now.searchReady) state.value = { ...now, phase: "unavailable" };
  }

  return { state, arm, toggle, plan, goAhead, close, canArm: () => deps.flagOn() };
}
