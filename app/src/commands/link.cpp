#include "commands/link.h"

#include <pthread.h>

#include <thread>

#include "chat_app/chat_app.h"
#include "failure_injection.h"
#include "startup/state.h"

namespace tolvar::commands::link_commands {

namespace {

using chat_app::ChatApp;
using ipc::Invocation;
using ipc::Outcome;
using ipc::core_failure;
using link::service::LinkService;
using startup::Startup;
using startup::Store;

CoreError stopped() { return errors::DeviceLink{"failed", std::string(link_stopped)}; }

ipc::Expected<std::shared_ptr<LinkService>> link_of(Invocation& in) {
    auto app = TRY(in.state<ChatApp>("app"));
    if (!app->link) return core_failure(stopped());
    return app->link;
}

ipc::Expected<std::monostate> gate(const Startup& startup, Store& store) {
    if (auto refusal = startup.write_readiness(store)) return core_failure(startup::write_blocked(*refusal));
    return std::monostate{};
}

ipc::Expected<std::optional<device_link::DeviceKind>> kind_arg(Invocation& in) {
    auto raw = TRY(in.optional_arg<ipc::AnyValue>("kind"));
    if (!raw) return std::optional<device_link::DeviceKind>{};
    auto index = ipc::decode_unit_enum(raw->value, {"computer", "phone", "tablet"});
    if (!index) return in.invalid_args("kind", index.error().text());
    constexpr device_link::DeviceKind kinds[] = {device_link::DeviceKind::computer, device_link::DeviceKind::phone,
                                                 device_link::DeviceKind::tablet};
    return std::optional<device_link::DeviceKind>(kinds[*index]);
}

// Runs one blocking link call; a thread that fails is the link stopping.
template <class F>
Outcome blocking(Invocation& in, F work) {
    auto done = in.run_blocking(std::move(work));
    if (!done) return core_failure(stopped());
    if (!*done) return core_failure(std::move(*done).error());
    return std::move(**done);
}

Outcome status(Invocation& in) {
    auto link = TRY(link_of(in));
    return blocking(in, [link]() -> Result<json::Value> { return to_json(link->status()); });
}

Outcome switch_to(Invocation& in, bool on) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto link = TRY(link_of(in));
    TRY(gate(*startup, *store));
    auto switches = app->link_switches;
    return blocking(in, [link, switches, on]() -> Result<json::Value> {
        auto done = run_switch_within(
            switch_limit, switches,
            [link, on]() -> SwitchResult {
#ifdef TOLVAR_TEST_HOOKS
                // A switch on a network that hangs, for the limit's test.
                if (on)
                    if (auto ms = failure_injection::millis_from_env("TOLVAR_TEST_LINK_ENABLE_MS", 0); ms > 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
#endif
                auto switched = on ? link->enable() : link->disable();
                if (!switched) return std::unexpected(switched.error().into_core());
                return link->status();
            },
            [link]() -> SwitchResult { return link->status(); });
        if (!done) return std::unexpected(std::move(done).error());
        return to_json(*done);
    });
}

Outcome enable(Invocation& in) { return switch_to(in, true); }
Outcome disable(Invocation& in) { return switch_to(in, false); }

Outcome set_name(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto link = TRY(link_of(in));
    auto name = TRY(in.arg<std::string>("name"));
    TRY(gate(*startup, *store));
    return blocking(in, [link, name = std::move(name)]() -> Result<json::Value> {
        if (auto named = link->set_name(name); !named) return std::unexpected(named.error().into_core());
        return to_json(link->status());
    });
}

Outcome devices(Invocation& in) {
    auto link = TRY(link_of(in));
    return blocking(in, [link]() -> Result<json::Value> {
        auto rows = TRY(link->store().list(std::nullopt));
        const auto paused = TRY(device_link::paused_clients(*link->store().db()));
        json::Value out = json::Value::array();
        for (const auto& row : rows) {
            auto device = device_link::to_json(row);
            device["paused"] = row.role == device_link::DeviceRole::client && std::ranges::find(paused, row.key) != paused.end();
            out.push_back(std::move(device));
        }
        return out;
    });
}

Outcome models(Invocation& in) {
    auto link = TRY(link_of(in));
    return blocking(in, [link]() -> Result<json::Value> {
        auto listed = link->models();
        if (!listed) return std::unexpected(listed.error().into_core());
        return link::service::to_json(*listed);
    });
}

Outcome pair_start(Invocation& in) {
    auto link = TRY(link_of(in));
    auto kind = TRY(kind_arg(in));
    return blocking(in, [link, kind]() -> Result<json::Value> {
        auto offer = link->pair_start_as(kind);
        if (!offer) return std::unexpected(offer.error().into_core());
        return device_link::to_json(*offer);
    });
}

Outcome pair_cancel(Invocation& in) {
    auto link = TRY(link_of(in));
    link->close_offer();
    return json::Value(nullptr);
}

Outcome pair_join(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto link = TRY(link_of(in));
    auto code = TRY(in.arg<std::string>("code"));
    auto kind = TRY(kind_arg(in));
    TRY(gate(*startup, *store));
    return blocking(in, [link, code = std::move(code), kind]() -> Result<json::Value> {
        auto joined = link->pair_join_as(code, kind);
        if (!joined) return std::unexpected(joined.error().into_core());
        return device_link::to_json(*joined);
    });
}

Outcome remove(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto link = TRY(link_of(in));
    auto key = TRY(in.arg<std::string>("key"));
    auto raw_role = TRY(in.arg<ipc::AnyValue>("role"));
    auto role = ipc::decode_unit_enum(raw_role.value, {"client", "server"});
    if (!role) return in.invalid_args("role", role.error().text());
    TRY(gate(*startup, *store));
    const auto chosen = *role == 0 ? device_link::DeviceRole::client : device_link::DeviceRole::server;
    return blocking(in, [link, key = std::move(key), chosen]() -> Result<json::Value> {
        auto removed = link->remove(key, chosen);
        if (!removed) return std::unexpected(removed.error().into_core());
        return json::Value(*removed);
    });
}

Outcome set_discoverable(Invocation& in) {
    auto link = TRY(link_of(in));
    auto on = TRY(in.arg<bool>("on"));
    const auto left = link->set_discoverable(on);
    return json::Value{{"discoverable", left > 0}, {"discoverableSeconds", left}};
}

Outcome set_paused(Invocation& in) {
    auto startup = TRY(in.state<Startup>("startup"));
    auto store = TRY(in.state<Store>("store"));
    auto link = TRY(link_of(in));
    auto key = TRY(in.arg<std::string>("key"));
    auto paused = TRY(in.arg<bool>("paused"));
    TRY(gate(*startup, *store));
    return blocking(in, [link, key = std::move(key), paused]() -> Result<json::Value> {
        auto done = link->set_client_paused(key, paused);
        if (!done) return std::unexpected(done.error().into_core());
        return json::Value(nullptr);
    });
}

// The switch's result, handed from its thread to the waiting command.
struct Handoff {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<SwitchResult> result;
    bool ended = false;
};

}  // namespace

std::uint64_t Switches::ask() {
    std::lock_guard lock(mutex_);
    return ++latest_;
}

std::uint64_t Switches::asked() {
    std::lock_guard lock(mutex_);
    return latest_;
}

bool Switches::run_in_turn(std::uint64_t turn, const std::function<void()>& work) {
    {
        std::unique_lock lock(mutex_);
        free_.wait(lock, [&] { return !running_; });
        // A newer switch is waiting or done: this one would only be undone.
        if (turn != latest_) return false;
        running_ = true;
    }
    work();
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    free_.notify_all();
    return true;
}

SwitchResult run_switch_within(std::chrono::milliseconds limit, std::shared_ptr<Switches> switches,
                               std::function<SwitchResult()> apply, std::function<SwitchResult()> current) {
    auto handoff = std::make_shared<Handoff>();
    const auto turn = switches->ask();
    try {
        std::thread([handoff, switches, turn, apply = std::move(apply), current = std::move(current)] {
            pthread_setname_np(pthread_self(), "tolvar-link-swi");
            std::optional<SwitchResult> result;
            const bool ran = switches->run_in_turn(turn, [&] { result = apply(); });
            std::lock_guard lock(handoff->mutex);
            // Skipped for a newer switch: what this one answers is where that leaves the link.
            if (!ran) result = current();
            handoff->result = std::move(result);
            handoff->ended = true;
            handoff->ready.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return std::unexpected(stopped());
    }
    std::unique_lock lock(handoff->mutex);
    if (!handoff->ready.wait_for(lock, limit, [&] { return handoff->ended; }))
        return std::unexpected(CoreError(errors::DeviceLink{"failed", std::string(switch_too_long)}));
    if (!handoff->result) return std::unexpected(stopped());
    return std::move(*handoff->result);
}

void register_link_commands(ipc::BodyRegistry& registry) {
    const ipc::CommandFailure failure(stopped());
    registry.add("link_status", status, failure);
    registry.add("link_enable", enable, failure);
    registry.add("link_disable", disable, failure);
    registry.add("link_set_name", set_name, failure);
    registry.add("link_devices", devices, failure);
    registry.add("link_models", models, failure);
    registry.add("link_pair_start", pair_start, failure);
    registry.add("link_pair_cancel", pair_cancel, failure);
    registry.add("link_pair_join", pair_join, failure);
    registry.add("link_remove", remove, failure);
    registry.add("link_set_paused", set_paused, failure);
    registry.add("link_set_discoverable", set_discoverable, failure);
}

}  // namespace tolvar::commands::link_commands
