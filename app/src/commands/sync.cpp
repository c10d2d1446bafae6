#include "commands/sync.h"

#include "commands/store_calls.h"
#include "ipc/failure.h"
#include "startup/state.h"
#include "sync/enable.h"
#include "sync/scope.h"

namespace tolvar::commands::sync {

namespace {

namespace core = tolvar::sync;
using ipc::core_failure;
using ipc::Invocation;
using ipc::Outcome;
using startup::Startup;
using startup::Store;

template <class T>
json::Value or_null(const std::optional<T>& value) {
    return value ? json::Value(*value) : json::Value(nullptr);
}

std::string_view state_of(const core::SyncPeer& peer) {
    if (peer.paused) return "paused";
    if (peer.last_error) return "needs_attention";
    if (peer.last_ok_ms) return "in_sync";
    return "not_reachable";
}

json::Value prompts_json(const std::vector<core::PairingPrompt>& prompts) {
    auto out = json::Value::array();
    for (const auto& p : prompts) out.push_back(pairing_prompt_json(p));
    return out;
}

Outcome status(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    auto link = TRY(in.state<SyncLink>("syncLink"));
    const bool metered = link->metered && link->metered();
    return on_store(*store, [metered](db::Connection& c) -> Result<json::Value> {
        auto device_id = TRY(core::local_device_id(c));
        auto peers = TRY(core::list_peers(c));
        auto old = TRY(core::list_old_pairing_prompts(c));
        auto keys = TRY(core::pending_key_prompts(c));
        const auto what = TRY(core::scope::read_what(c));
        const auto mobile = TRY(core::scope::read_mobile(c));
        const bool held = core::scope::scope_of(what, mobile, metered).hold;
        auto peer_list = json::Value::array();
        for (const auto& p : peers) {
            auto peer = status_peer_json(p);
            peer["waitingForWifi"] = held && p.allow && !p.paused;
            peer_list.push_back(std::move(peer));
        }
        json::Value out = json::Value::object();
        out["enabled"] = true;
        out["deviceId"] = device_id;
        out["peers"] = std::move(peer_list);
        out["what"] = core::scope::name_of(what);
        out["mobileData"] = core::scope::name_of(mobile);
        out["metered"] = metered;
        out["oldPairings"] = prompts_json(old);
        out["keyPrompts"] = json::string_list_json(keys);
        return out;
    });
}

Outcome pending_key_prompts(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    return on_store(*store, [](db::Connection& c) -> Result<json::Value> {
        return json::string_list_json(TRY(core::pending_key_prompts(c)));
    });
}

Outcome old_pairing_prompts(Invocation& in) {
    auto store = TRY(in.state<Store>("store"));
    return on_store(*store,
                    [](db::Connection& c) -> Result<json::Value> { return prompts_json(TRY(core::list_old_pairing_prompts(c))); });
}

Outcome peer_hello(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto key = TRY(in.arg<std::string>("peerKey"));
    auto allow = TRY(in.arg<bool>("allowSync"));
    auto declined = TRY(in.arg<bool>("declined"));
    if (auto refused = write_gate(*startup, *store)) return std::unexpected(*refused);
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        TRY(core::peer_hello(c, key, allow, declined));
        return json::Value(nullptr);
    });
}

Outcome forget_peer(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto key = TRY(in.arg<std::string>("peerKey"));
    if (auto refused = write_gate(*startup, *store)) return std::unexpected(*refused);
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        TRY(core::forget_peer(c, key));
        return json::Value(nullptr);
    });
}

Outcome set_paused(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto key = TRY(in.arg<std::string>("key"));
    auto paused = TRY(in.arg<bool>("paused"));
    if (auto refused = write_gate(*startup, *store)) return std::unexpected(*refused);
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        auto r = c.execute("UPDATE sync_peer SET paused = ?2 WHERE peer_key = ?1", key, paused ? 1 : 0);
        if (!r) return std::unexpected(CoreError::from_sqlite(r.error()));
        return json::Value(nullptr);
    });
}

// A choice outside its list is refused and the stored one stays.
template <class Choice>
Outcome set_choice(Invocation& in, std::string_view key, std::optional<Choice> (*parse)(std::string_view),
                   Result<> (*store_it)(db::Connection&, Choice)) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto link = TRY(in.state<SyncLink>("syncLink"));
    auto text = TRY(in.arg<std::string>("choice"));
    auto choice = parse(text);
    if (!choice) return core_failure(CoreError(errors::InvalidSetting{std::string(key), "not one of the choices"}));
    if (auto refused = write_gate(*startup, *store)) return std::unexpected(*refused);
    auto done = on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        TRY(store_it(c, *choice));
        return json::Value(nullptr);
    });
    if (done) link->listeners->status_changed();
    return done;
}

Outcome set_what(Invocation& in) {
    return set_choice(in, "syncWhat", core::scope::what_from, core::scope::set_what);
}
Outcome set_mobile_data(Invocation& in) {
    return set_choice(in, "syncMobileData", core::scope::mobile_from, core::scope::set_mobile);
}

Outcome pairing_ask(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto key = TRY(in.arg<std::string>("peerKey"));
    auto name = TRY(in.arg<std::string>("name"));
    auto kind = TRY(in.optional_arg<std::string>("kind"));
    auto role = TRY(in.optional_arg<std::string>("role"));
    if (auto refused = write_gate(*startup, *store)) return std::unexpected(*refused);
    return on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        std::optional<std::string_view> k, r;
        if (kind) k = *kind;
        if (role) r = *role;
        TRY(core::upsert_peer(c, key, name, k, r, "asked"));
        return json::Value(nullptr);
    });
}

Outcome sync_now(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto link = TRY(in.state<SyncLink>("syncLink"));
    auto key = TRY(in.arg<std::string>("key"));
    if (auto refused = write_gate(*startup, *store)) return std::unexpected(*refused);
    auto asked = on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        TRY(core::enable::enable(c));
        TRY(core::request_now(c, key));
        return json::Value(nullptr);
    });
    if (!asked) return asked;
    auto done = in.run_blocking([link, key] { return link->sync_now(key); });
    if (!done) return core_failure(CoreError(errors::DeviceLink{"failed", std::string(sync_stopped_text)}));
    if (!*done) return core_failure(std::move(*done).error());
    return json::Value(nullptr);
}

// Turning sync on for a device: the switch or the prompt's answer, then a
// session in the background when the person said yes.
template <class Call>
Outcome switch_on(Invocation& in, std::string_view flag_key, Call&& call) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto link = TRY(in.state<SyncLink>("syncLink"));
    auto key = TRY(in.arg<std::string>("peerKey"));
    auto on = TRY(in.arg<bool>(flag_key));
    if (auto refused = write_gate(*startup, *store)) return std::unexpected(*refused);
    auto both = on_store(*store, [&](db::Connection& c) -> Result<json::Value> {
        if (on) TRY(core::enable::enable(c));
        return json::Value(TRY(call(c, key, on)));
    });
    if (both && on && link->sync_in_background) link->sync_in_background(key);
    return both;
}

Outcome set_allow(Invocation& in) { return switch_on(in, "allow", core::set_allow); }
Outcome answer_prompt(Invocation& in) { return switch_on(in, "turnOn", core::answer_prompt); }

Outcome events(Invocation& in) {
    auto link = TRY(in.state<SyncLink>("syncLink"));
    auto channel = TRY(in.channel("onEvent"));
    link->listeners->add(channel);
    return json::Value(nullptr);
}

}  // namespace

void SyncListeners::add(const ipc::Channel& channel) {
    std::lock_guard lock(mutex_);
    channels_.push_back(channel);
}

void SyncListeners::status_changed() {
    const json::Value event = json::Value{{"event", status_changed_event}};
    std::lock_guard lock(mutex_);
    std::erase_if(channels_, [&event](const ipc::Channel& channel) { return !channel.send(event); });
}

std::size_t SyncListeners::size() {
    std::lock_guard lock(mutex_);
    return channels_.size();
}

json::Value status_peer_json(const core::SyncPeer& p) {
    json::Value out = json::Value::object();
    out["key"] = p.peer_key;
    out["name"] = p.name;
    out["kind"] = or_null(p.kind);
    out["state"] = state_of(p);
    out["progress"] = nullptr;
    out["syncedAt"] = or_null(p.last_ok_ms);
    out["lastSeenAt"] = or_null(p.last_ok_ms);
    out["forgetsWaiting"] = 0;
    out["clockOffMinutes"] = nullptr;
    out["tooStale"] = false;
    out["waitingForWifi"] = false;
    out["role"] = or_null(p.role);
    out["allow"] = p.allow;
    out["peerAllows"] = p.peer_allows;
    out["want"] = p.want;
    out["keyState"] = p.key_state;
    out["pendingOffer"] = or_null(p.pending_offer);
    out["offerExpiresMs"] = or_null(p.offer_expires_ms);
    out["lastError"] = or_null(p.last_error);
    out["checkRequestedMs"] = or_null(p.check_requested_ms);
    return out;
}

json::Value pairing_prompt_json(const core::PairingPrompt& p) {
    json::Value out = json::Value::object();
    out["peerKey"] = p.peer_key;
    out["name"] = p.name;
    out["kind"] = or_null(p.kind);
    out["role"] = p.role;
    return out;
}

void register_sync_commands(ipc::BodyRegistry& registry) {
    registry.add("sync_status", status);
    registry.add("sync_pending_key_prompts", pending_key_prompts);
    registry.add("sync_old_pairing_prompts", old_pairing_prompts);
    registry.add("sync_peer_hello", peer_hello);
    registry.add("sync_forget_peer", forget_peer);
    registry.add("sync_now", sync_now,
                 ipc::CommandFailure(CoreError(errors::DeviceLink{"failed", std::string(sync_stopped_text)})));
    registry.add("sync_set_paused", set_paused);
    registry.add("sync_set_allow", set_allow);
    registry.add("sync_answer_prompt", answer_prompt);
    registry.add("sync_pairing_ask", pairing_ask);
    registry.add("sync_set_what", set_what);
    registry.add("sync_set_mobile_data", set_mobile_data);
    registry.add("sync_events", events);
}

}  // namespace tolvar::commands::sync
