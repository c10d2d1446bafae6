// Sync as the page knows it: the status, one sync action at a time, its
// error, the marks of a manual sync, and the peers asked in this run.
import { signal, batch } from "@preact/signals";
import { fill } from "../strings/language.js";
import { syncErrorText, commandAbsent, NO_SYNC } from "./link-rules.js";

// linkDevices: the link store's paired devices, to tell an already-gone
// removal from one that did not happen.
export function createSyncStore(client, { texts, linkDevices = () => [] } = {}) {
  const s = {
    available: signal(null), status: signal(null), busy: signal(false), error: signal(null),
    marks: signal({}), asked: signal([]), removed: signal(null),
  };

  let readSeq = 0;
  s.read = async () => {
    const seq = ++readSeq;
    try {
      const status = await client.call("sync_status", {});
      if (seq !== readSeq) return;
      batch(() => {
        s.available.value = true;
        s.status.value = status;
      });
    } catch (error) {
      if (seq !== readSeq) return;
      if (commandAbsent(error, "sync_status")) s.available.value = false;
      else if (!s.status.peek()) s.status.value = NO_SYNC;
    }
  };

  const mark = (key, value) => {
    const next = { ...s.marks.peek() };
    if (value) next[key] = value;
    else delete next[key];
    s.marks.value = next;
  };
  const setAsked = (key, on) => {
    const list = s.asked.peek().filter((k) => k !== key);
    s.asked.value = on ? [...list, key] : list;
  };

  // A sync action: refused while another runs; the status read again on
  // success; the error kept on failure. Resolves true on success.
  async function action(run, { onError } = {}) {
    if (s.busy.peek()) return false;
    batch(() => {
      s.busy.value = true;
      s.error.value = null;
    });
    try {
      await run();
      await s.read();
      return true;
    } catch (error) {
      onError?.();
      s.error.value = syncErrorText(error, texts());
      return false;
    } finally {
      s.busy.value = false;
    }
  }

  s.answerPrompt = (peerKey, turnOn) => action(() => client.call("sync_answer_prompt", { peerKey, turnOn }));
  s.setAllow = (peerKey, allow) => action(() => client.call("sync_set_allow", { peerKey, allow }));
  s.forget = (peerKey) => action(() => client.call("sync_forget_peer", { peerKey }));

  // device: {key, name, kind, role}. Asked only where this build has sync:
  // a new pairing asks before the section may have read the status.
  s.ask = async (device) => {
    if (s.available.peek() === null) await s.read();
    if (s.available.peek() !== true) return false;
    setAsked(device.key, true);
    return action(() => client.call("sync_pairing_ask", {
      peerKey: device.key, name: device.name, kind: device.kind ?? null, role: device.role ?? null,
    }), { onError: () => setAsked(device.key, false) });
  };

  // "Not now" to an older pairing's prompt: hidden for this run only.
  s.dismiss = (peerKey) => setAsked(peerKey, true);

  // The enable-sync dialog's yes: ask, then answer yes.
  s.enable = async (device) => (await s.ask(device)) && s.answerPrompt(device.key, true);

  s.syncNow = async (key) => {
    if (s.busy.peek()) return false;
    mark(key, "checking");
    const ok = await action(() => client.call("sync_now", { key }));
    mark(key, ok ? "agreed" : null);
    return ok;
  };

  // Pause answers nothing back: its failure is dropped.
  s.setPaused = async (key, paused) => {
    try {
      await client.call("sync_set_paused", { key, paused });
      await s.read();
    } catch {
      // The row keeps its state; the next read shows what the app holds.
    }
  };

  // What travels, and what travels over mobile data: stored by the app,
  // which sends and takes nothing else. A refusal leaves the stored choice,
  // which the next read shows.
  const choose = async (command, choice) => {
    try {
      await client.call(command, { choice });
    } catch {
      // As for pause: the row keeps showing what the app holds.
    }
    await s.read();
  };
  s.setWhat = (choice) => choose("sync_set_what", choice);
  s.setMobileData = (choice) => choose("sync_set_mobile_data", choice);

  // Removing a synced device removes its pairing, then forgets the peer.
  s.removePeer = (peer) => {
    const role = peer.role === "server" ? "server" : "client";
    let gone = false;
    return action(async () => {
      // Any failure here is the one plain sentence.
      const removed = await client.call("link_remove", { key: peer.key, role }).catch(() => null);
      const kept = removed !== true && (removed !== false || linkDevices().some((d) => d.key === peer.key && d.role === role));
      if (kept) throw new Error("");
      await client.call("sync_forget_peer", { peerKey: peer.key }).catch(() => { throw new Error(""); });
      gone = true;
    }).then((ok) => {
      if (ok && gone) s.removed.value = fill(texts().sync.removed, { device: peer.name });
      return ok;
    });
  };

  // The link store removed a device: its sync peer goes too.
  s.forgetRemoved = async (device) => {
    if (!s.status.peek()?.peers?.some((p) => p.key === device.key)) return;
    try {
      await client.call("sync_forget_peer", { peerKey: device.key });
    } catch {
      // The pairing is gone; a peer row left behind no longer syncs.
    }
    await s.read();
  };

  return s;
}
