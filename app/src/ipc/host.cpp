/*
 * Takes each call from a transport through window permission, the app lock and the command table,
 * then runs its body and sends the reply. Host::invoke makes the checks in that order and either
 * runs the command on the caller's thread or posts it to the runtime. run_wrapper turns whatever
 * the body does, including throwing, into one answer. While it runs, a body reads its arguments
 * through an Invocation, which refers to the call and does not copy it.
 */
#include "ipc/host.h"

#include "app_lock/app_lock.h"
#include "startup/state.h"

namespace tolvar::ipc {

namespace {

bool known_window(std::string_view label) { return label == "main" || label == "quick-ask"; }

// The lost-key recovery screen erases without an open store, where the lock
// is unavailable; only then does "data_wipe" pass (it still needs "ERASE").
bool lost_key_erase(const States& states, const Call& call) {
    if (call.command != "data_wipe") return false;
    auto lock = states.get<app_lock::AppLockState>();
    auto startup = states.get<startup::Startup>();
    // Without both states the exception does not apply and the lock's refusal stands.
    if (!lock || !startup || !startup->key_lost()) return false;
    std::lock_guard guard(lock->mutex);
    return lock->state == app_lock::LockState::unavailable;
}

}  // namespace

Outcome not_built(std::string task) {
    return std::unexpected(CommandFailure(CoreError(errors::NotImplemented{std::move(task)})));
}

bool BodyRegistry::add(std::string_view name, Body run, std::optional<CommandFailure> join_failure) {
    const CommandInfo* info = find_command(name);
    if (!info) return false;
    // The map's key is a view, so it is taken from the table entry and not from the caller's text,
    // which may be gone later. emplace does not overwrite: a second body for a name is refused and
    // the first stays.
    return bodies_.emplace(info->name, CommandBody{std::move(run), std::move(join_failure)}).second;
}

const CommandBody* BodyRegistry::find(std::string_view name) const {
    auto it = bodies_.find(name);
    return it == bodies_.end() ? nullptr : &it->second;
}

// The pointer leads into the call's payload and is valid only as long as the call. A member that
// is null counts as present, and a payload that is no object reports the key as missing.
Expected<const json::Value*> Invocation::required_member(std::string_view key) const {
    if (std::holds_alternative<RawBytes>(call_.payload))
        return invalid_args(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                             call_.command, key));
    const auto& payload = std::get<json::Value>(call_.payload);
    const json::Value* found = nullptr;
    if (payload.is_object()) {
        // Walks all members without stopping at the first match, as only that reveals a repeated
        // key.
        for (auto it = payload.begin(); it != payload.end(); ++it) {
            if (it.key() != key) continue;
            // The arguments are a record too: a key given twice is refused
            // rather than one of the two being picked.
            if (found) return invalid_args(key, duplicate_field(key).text());
            found = &it.value();
        }
    }
    if (!found) return invalid_args(key, fmt::format("command {} missing required key {}", call_.command, key));
    return found;
}

// A null pointer is a success meaning absent; the only error is a key given twice.
Expected<const json::Value*> Invocation::optional_member(std::string_view key) const {
    if (!std::holds_alternative<json::Value>(call_.payload)) return nullptr;
    const auto& payload = std::get<json::Value>(call_.payload);
    if (!payload.is_object()) return nullptr;
    const json::Value* found = nullptr;
    for (auto it = payload.begin(); it != payload.end(); ++it) {
        if (it.key() != key) continue;
        if (found) return invalid_args(key, duplicate_field(key).text());
        found = &it.value();
    }
    return found;
}

Expected<Channel> Invocation::channel(std::string_view key) const {
    auto text = arg<std::string>(key);
    if (!text) return std::unexpected(text.error());
    auto id = parse_channel_value(*text);
    if (!id)
        return invalid_args(key, fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", *text,
                                             channel_prefix));
    // Bound to the page the call came from, so after a reload its frames do not go to the new
    // page.
    return Channel(call_.page, *id);
}

Host::Host(BodyRegistry bodies) : bodies_(std::move(bodies)), runtime_(std::make_unique<Runtime>()) {}

// Queued tasks use this Host's bodies and states, so the runtime must end while both still exist.
Host::~Host() {
    // Pools drain their queues first: every queued call still gets its reply.
    runtime_.reset();
}

void Host::invoke(Call call) {
    // Looked up first because the permission check needs the command's window. A name that is not
    // found is reported only after the lock gate has had its say.
    const CommandInfo* info = find_command(call.command);

    // Permission: a page may call only what its window is granted. A page of
    // no known window has no rights at all.
    if (!known_window(call.window) || (info && window_label(info->window) != call.window)) {
        call.resolver->reject(json::Value(fmt::format("Command {} not allowed by ACL", call.command)));
        return;
    }

    // The app-lock gate, before the name is looked at further or any
    // argument is read.
    if (auto lock = states_.get<app_lock::AppLockState>()) {
        // The lost-key exception is examined only once the lock has refused, and it lets that
        // single command through.
        if (auto refusal = app_lock::AppLock(lock).refusal(call.command); refusal && !lost_key_erase(states_, call)) {
            call.resolver->reject(std::move(*refusal));
            return;
        }
    }

    if (!info) {
        call.resolver->reject(json::Value(fmt::format("Command {} not found", call.command)));
        return;
    }

    if (info->kind != CommandKind::async_task) {
        run_wrapper(*info, call);
        return;
    }
    // The call moves to the heap because invoke may return before the task runs, while run_wrapper
    // and the Invocation hold only references to it.
    auto moved = std::make_shared<Call>(std::move(call));
    runtime_->tasks().post([this, info, moved] { run_wrapper(*info, *moved); });
}

void Host::run_wrapper(const CommandInfo& info, const Call& call) {
    const CommandBody* body = bodies_.find(info.name);
    Outcome outcome;
    if (!body) {
        outcome = not_built(std::string(owner_task(info.owner)));
    } else {
        try {
            Invocation invocation(*this, call);
            outcome = body->run(invocation);
        } catch (const std::exception& e) {
            // A failure registered with the body takes precedence over the exception's own text.
            // Catching here also ensures that a throwing body still gets a reply.
            outcome = std::unexpected(body->join_failure.value_or(CommandFailure(TextFailure{e.what()})));
        } catch (...) {
            outcome = std::unexpected(body->join_failure.value_or(CommandFailure(TextFailure{"the command ended unexpectedly"})));
        }
    }
    if (outcome) {
        // Text that is already JSON skips the dump and is moved into the reply.
        if (auto* written = std::get_if<json::Text>(&*outcome)) {
            call.resolver->resolve(std::move(*written).take());
            return;
        }
        // Only the dump is inside the try. If resolve were in it too, an exception from there
        // would lead to a reject, a second reply to the same call.
        std::string text;
        try {
            text = json::dump(std::get<json::Value>(*outcome));
        } catch (const std::exception& e) {
            call.resolver->reject(json::Value(e.what()));
            return;
        }
        call.resolver->resolve(std::move(text));
    } else {
        call.resolver->fail(outcome.error());
    }
}

}  // namespace tolvar::ipc
