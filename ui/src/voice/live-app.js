// The window's live conversation, wired to the chat, the dictation
// service, the synthesis service, a microphone monitor for talking over an
// answer, the soft tone and the voice-turn timings.
import { effect } from "@preact/signals";
import { voiceClient } from "../ipc/client.js";
import { settingsStore } from "../state/settings.js";
import { currentLanguage } from "../strings/language.js";
import { voiceText } from "../strings/tables/voice.js";
import { chatStore, threadStore } from "../chat/chat-app.js";
import { startNewChat } from "../shell/new-chat.js";
import { perfStore } from "../settings/perf-store.js";
import { dictation } from "./dictation.js";
import { synthesis } from "./synthesis.js";
import { createLive, LIVE_INSTRUCTION } from "./live.js";
import { speechErrorText } from "./speech-text.js";
import { openMonitor } from "./monitor.js";

// The live model when it is a local model installed here that fits.
export function usableLiveModel(settings, installed) {
  const ref = settings?.liveModel;
  if (!ref || ref.provider !== "local" || !ref.model) return null;
  const model = (installed ?? []).find((m) => m.id === ref.model);
  return model && model.fit !== "tooBig" ? { provider: "local", model: ref.model } : null;
}

function softTone(win = window) {
  const Context = win.AudioContext ?? win.webkitAudioContext;
  if (!Context) return;
  try {
    const context = new Context();
    const osc = context.createOscillator();
    const gain = context.createGain();
    osc.frequency.value = 440;
    gain.gain.value = 0.03;
    osc.connect(gain).connect(context.destination);
    osc.start();
    osc.stop(context.currentTime + 0.18);
    osc.onended = () => context.close?.();
  } catch {
    // no sound then
  }
}

// Sends a message through the chat's own send path and follows the reply
// it started.
function chatBridge() {
  let following = null;
  return {
    ask: async (text, onPartial) => {
      const chat = chatStore();
      const before = chat.activeReply.peek();
      const modelOverride = usableLiveModel(settingsStore().settings.peek(), chat.installedModels.peek());
      let sent = false;
      try {
        sent = await chat.sendMessage(text, null, { instruction: LIVE_INSTRUCTION, thinking: false, ...(modelOverride ? { modelOverride } : {}) });
      } catch (error) {
        return { text: "", error: String(error?.message ?? error) };
      }
      const record = chat.activeReply.peek();
      if (!sent || !record || record === before) return { text: "", error: voiceText.live.noModelReady };
      following = record;
      return new Promise((resolve) => {
        let stop = null;
        let done = false;
        stop = effect(() => {
          const state = record.stream.state.value;
          const closed = record.stream.closed.value;
          if (done) return;
          onPartial(state.text ?? "");
          if (!closed) return;
          done = true;
          if (following === record) following = null;
          Promise.resolve().then(() => stop?.());
          resolve({ text: state.text ?? "", error: state.error ? state.error.message || voiceText.live.noModelReady : null });
        });
      });
    },
    stopReply: () => {
      const chat = chatStore();
      if (following && chat.activeReply.peek() === following) chat.stopReply();
      following = null;
    },
    newChat: () => startNewChat(),
    markLive: () => {
      const id = chatStore().openThreadId.peek();
      if (id) threadStore().addThreadTag(id, "live").catch?.(() => {});
    },
    uiLanguage: () => (typeof document !== "undefined" && document.documentElement.getAttribute("lang")) || currentLanguage() || "en",
  };
}

let shared = null;
export function liveConversation() {
  if (!shared) {
    shared = createLive({
      dictation: dictation(),
      synth: synthesis(),
      bridge: chatBridge(),
      settings: () => settingsStore().settings.peek(),
      noticeText: (notice) => speechErrorText(notice, voiceText),
      monitor: () => openMonitor().catch(() => null),
      tone: () => softTone(),
      turnDone: (turn) => {
        perfStore().recordVoice(turn.engine, turn.sttMs, turn.firstSentenceMs, turn.totalTurnMs);
        const whole = (v) => Math.max(0, Math.round(Number(v) || 0));
        voiceClient.call("speech_status", {
          voiceTurn: { engine: turn.engine, sttMs: whole(turn.sttMs), firstSentenceMs: whole(turn.firstSentenceMs), totalTurnMs: whole(turn.totalTurnMs) },
        }).catch(() => {});
      },
    });
  }
  return shared;
}
