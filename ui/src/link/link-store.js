// The device link as the page knows it: this device's status, the paired
// devices, the paired computers' models, the switch and its phase, the open
// pairing offer with its poll, and the last success message. One link
// action runs at a time; its failure is a sentence at the place it came
// from ("device", "sharing", "clients", "connect", "computers").
import { signal, batch } from "@preact/signals";
import { fill } from "../strings/language.js";
import { KEYS, write, remove as removeKey } from "../state/storage.js";
import {
  linkErrorText, commandAbsent, joinInput, newlyPaired, kindWord, SWITCH_LIMIT_MS, SWITCH_TIMEOUT, POLL_MS,
} from "./link-rules.js";

const defaultTimers = { setTimer: (fn, ms) => setTimeout(fn, ms), clearTimer: (h) => clearTimeout(h) };

// kind: this device's kind; onPaired(device) asks the sync question for a
// newly paired device; onRemoved(device) forgets its sync peer.
export function createLinkStore(client, {
  texts, kind = () => "computer", timers = defaultTimers, now = () => Date.now(),
  onPaired = () => {}, onRemoved = () => {},
} = {}) {
  const s = {
    available: signal(null), status: signal(null), devices: signal([]), unreadable: signal(false),
    models: signal([]), modelsRead: signal(false), busy: signal(false), error: signal(null),
    phase: signal(null), offer: signal(null), note: signal(null), lastPaired: signal(null), message: signal(null),
    paused: signal([]), discoverable: signal(false), discoverableLeft: signal(0),
  };

  // The app keeps which clients are paused (it stops serving them); the
  // page's copy follows each read of the devices.
  const keepPaused = (devices) => {
    const keys = [...new Set(devices.filter((d) => d.role === "client" && d.paused === true && d.key).map((d) => d.key))];
    s.paused.value = keys;
    if (keys.length) write(KEYS.pausedClients, JSON.stringify(keys));
    else removeKey(KEYS.pausedClients);
  };
  // Discoverable as the app answers it: on with the seconds left.
  let countdown = null;
  const keepDiscoverable = (status) => {
    const left = Math.max(0, Math.round(Number(status?.discoverableSeconds ?? 0)));
    batch(() => {
      s.discoverable.value = status?.discoverable === true && left > 0;
      s.discoverableLeft.value = s.discoverable.peek() ? left : 0;
    });
    if (countdown !== null) timers.clearTimer(countdown);
    countdown = null;
    if (s.discoverable.peek()) countdown = timers.setTimer(tickDown, 1000);
  };
  function tickDown() {
    countdown = null;
    const left = s.discoverableLeft.peek() - 1;
    if (left <= 0) {
      batch(() => {
        s.discoverable.value = false;
        s.discoverableLeft.value = 0;
      });
      return;
    }
    s.discoverableLeft.value = left;
    countdown = timers.setTimer(tickDown, 1000);
  }

  // A status read is applied only when no switch ran or answered since it
  // started, so a read never undoes the switch's own answer.
  let statusGen = 0;
  let switching = 0;
  let switchSeq = 0;

  const place = (at, error, options) => ({ place: at, text: linkErrorText(error, texts(), options) });

  s.read = async () => {
    const gen = statusGen;
    const [status, devices] = await Promise.allSettled([client.call("link_status", {}), client.call("link_devices", {})]);
    batch(() => {
      if (status.status === "fulfilled") {
        s.available.value = true;
        if (gen === statusGen && switching === 0) {
          s.status.value = status.value;
          s.unreadable.value = false;
          keepDiscoverable(status.value);
        }
      } else if (commandAbsent(status.reason, "link_status")) {
        s.available.value = false;
      } else if (!s.status.peek()) {
        s.unreadable.value = true;
      }
      if (devices.status === "fulfilled" && Array.isArray(devices.value)) {
        s.devices.value = devices.value;
        keepPaused(devices.value);
      }
    });
    return status.status === "fulfilled";
  };

  let modelsRead = null;
  s.readModels = () => {
    if (modelsRead) return modelsRead;
    modelsRead = (async () => {
      const before = new Map(s.models.peek().map((d) => [d.key, d]));
      try {
        const list = await client.call("link_models", {});
        const fresh = (Array.isArray(list) ? list : []).map((d) => {
          if (d.reachable) return d;
          // An asleep computer keeps the models it last offered, speeds dropped.
          const kept = before.get(d.key)?.models ?? d.models ?? [];
          return { ...d, models: kept.map(({ tps, ...m }) => m) };
        });
        s.models.value = fresh;
      } catch {
        const word = (d) => fill(texts().errors.unreachable, { device: kindWord(d.kind, texts()) });
        s.models.value = s.models.peek().map((d) => ({ ...d, reachable: false, problem: word(d), models: [] }));
      }
      s.modelsRead.value = true;
      modelsRead = null;
    })();
    return modelsRead;
  };

  // The busy wrapper: one action, its error cleared first and turned into
  // text at its place; the action then answers null.
  async function act(at, run, options) {
    if (s.busy.peek()) return null;
    batch(() => {
      s.busy.value = true;
      s.error.value = null;
    });
    try {
      return await run();
    } catch (error) {
      s.error.value = place(at, error, typeof options === "function" ? options() : options);
      return null;
    } finally {
      s.busy.value = false;
    }
  }

  s.setName = (name) => act("device", async () => {
    const status = await client.call("link_set_name", { name: String(name).trim() });
    statusGen += 1;
    batch(() => {
      s.status.value = status;
      s.message.value = texts().nameSaved;
    });
    return true;
  });

  function withinLimit(promise) {
    let timer;
    const limit = new Promise((_, reject) => { timer = timers.setTimer(() => reject(SWITCH_TIMEOUT), SWITCH_LIMIT_MS); });
    return Promise.race([promise, limit]).finally(() => timers.clearTimer(timer));
  }

  // Only the newest switch's answer is taken: an older one that answers
  // late, after the page gave up on it, changes nothing.
  s.setSharing = (on) => act("sharing", async () => {
    const seq = ++switchSeq;
    const command = on ? "link_enable" : "link_disable";
    s.phase.value = on ? "enabling" : "disabling";
    switching += 1;
    const call = client.call(command, {});
    call.then((status) => {
      if (seq !== switchSeq || !status) return;
      statusGen += 1;
      s.status.value = status;
    }, () => {});
    try {
      await withinLimit(call);
      if (!on) closeOffer(null);
      return true;
    } catch (error) {
      if (error === SWITCH_TIMEOUT) Promise.resolve().then(() => s.read());
      throw error;
    } finally {
      switching -= 1;
      s.phase.value = null;
    }
  });

  // Pairing on this computer: the offer, and the poll that sees the new
  // client arrive, the code run out or the offer close.
  let pollTimer = null;
  let remembered = new Map();
  let attached = true;

  const stopPoll = () => {
    if (pollTimer !== null) timers.clearTimer(pollTimer);
    pollTimer = null;
  };
  const schedulePoll = () => {
    stopPoll();
    if (s.offer.peek() && attached) pollTimer = timers.setTimer(tick, POLL_MS);
  };
  function closeOffer(note) {
    stopPoll();
    batch(() => {
      s.offer.value = null;
      s.note.value = note;
    });
  }
  const rememberClients = () => {
    remembered = new Map(s.devices.peek().filter((d) => d.role === "client").map((d) => [d.key, { name: d.name, addr: d.addr ?? null }]));
  };

  async function tick() {
    pollTimer = null;
    const offer = s.offer.peek();
    if (!offer) return;
    await s.read();
    if (s.offer.peek() !== offer) return;
    const arrived = newlyPaired(remembered, s.devices.peek());
    if (arrived.length) {
      const device = arrived[0];
      closeOffer(null);
      batch(() => {
        s.lastPaired.value = device.name;
        s.message.value = fill(texts().connected, { name: device.name });
      });
      onPaired(device);
      return;
    }
    if (now() > Number(offer.expiresAt)) return closeOffer(texts().runOut);
    if (s.status.peek()?.pairingOpen === false) return closeOffer(texts().noLongerOpen);
    schedulePoll();
  }

  s.startPairing = () => act("sharing", async () => {
    await s.read();
    rememberClients();
    const offer = await client.call("link_pair_start", { kind: kind() });
    batch(() => {
      s.offer.value = offer;
      s.note.value = null;
    });
    await s.read();
    schedulePoll();
    return true;
  });

  s.cancelPairing = async () => {
    closeOffer(null);
    try {
      await client.call("link_pair_cancel", {});
    } catch {
      // The offer is gone from the page either way; the app closes it by itself in time.
    }
    await s.read();
  };

  // The section was left or shown again: the poll runs only while shown.
  s.detach = () => {
    attached = false;
    stopPoll();
  };
  s.attach = () => {
    attached = true;
    if (s.offer.peek() && pollTimer === null) schedulePoll();
  };

  // Connecting from this device. Resolves true when paired (the field is
  // cleared then).
  s.join = async (text) => {
    const input = joinInput(text, texts());
    if (input.problem) {
      s.error.value = { place: "connect", text: input.problem };
      return false;
    }
    const device = await act("connect", () => client.call("link_pair_join", { code: input.code, kind: kind() }), { joining: true });
    if (!device) return false;
    s.message.value = fill(texts().connectedTo, { name: device.name });
    await Promise.all([s.read(), s.readModels()]);
    onPaired({ ...device, role: device.role ?? "server" });
    return true;
  };

  s.remove = (device) => act(device.role === "server" ? "computers" : "clients", async () => {
    await client.call("link_remove", { key: device.key, role: device.role });
    await s.read();
    if (device.role === "server") await s.readModels();
    s.message.value = fill(texts().removed, { name: device.name });
    onRemoved(device);
    return true;
  }, { device: device.kind });

  // Pausing a client: the app stops serving it until it is resumed.
  s.setPaused = (device, paused) => act("clients", async () => {
    await client.call("link_set_paused", { key: device.key, paused: !!paused });
    await s.read();
    s.message.value = fill(paused ? texts().pausedMessage : texts().resumedMessage, { name: device.name });
    return true;
  });

  // Whether this computer answers other devices looking for it on the network.
  s.setDiscoverable = (on) => act("device", async () => {
    keepDiscoverable(await client.call("link_set_discoverable", { on: !!on }));
    return true;
  });

  s.clearMessage = () => { s.message.value = null; };
  return s;
}
