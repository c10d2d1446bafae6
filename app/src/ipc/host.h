// The one road from a page into the app.
//
// Every call, whatever transport brought it, goes through Host::invoke:
// the window permission check, the app-lock gate, the name match against
// the command table, then the command's wrapper, which obtains each
// parameter in declaration order, runs the body (inline for synchronous
// commands, as a task for asynchronous ones) and replies exactly once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ipc/call.h"
#include "ipc/command_table.h"
#include "ipc/decode.h"
#include "ipc/failure.h"
#include "ipc/runtime.h"
#include "ipc/states.h"

namespace tolvar::ipc {

class Host;

// What a command body has while it runs: its call, the managed states, the
// runtime, and the readers of its parameters.
class Invocation {
public:
    Invocation(Host& host, const Call& call) : host_(host), call_(call) {}

    std::string_view command() const { return call_.command; }
    const Call& call() const { return call_; }
    // The application handle.
    Host& app() const { return host_; }

    // A managed state; missing fails with the state-not-managed text.
    template <class T>
    Expected<std::shared_ptr<T>> state(std::string_view field) const;

    // A managed state that the command may go without.
    template <class T>
    std::shared_ptr<T> try_state() const;

    template <class T>
    Expected<T> arg(std::string_view key) const {
        auto member = required_member(key);
        if (!member) return std::unexpected(member.error());
        auto value = decode<T>(**member);
        if (!value) return invalid_args(key, value.error().text());
        return std::move(*value);
    }

    // Absent, null, or a payload that is not a JSON object: none.
    template <class T>
    Expected<std::optional<T>> optional_arg(std::string_view key) const {
        auto member = optional_member(key);
        if (!member) return std::unexpected(member.error());
        if (!*member || (*member)->is_null()) return std::optional<T>{};
        auto value = decode<T>(**member);
        if (!value) return invalid_args(key, value.error().text());
        return std::optional<T>(std::move(*value));
    }

    // A record argument, read with a caller-supplied reader.
    template <class T>
    Expected<std::optional<T>> optional_record(std::string_view key,
                                               const std::function<Parsed<T>(const json::Value&)>& read) const {
        auto member = optional_member(key);
        if (!member) return std::unexpected(member.error());
        if (!*member || (*member)->is_null()) return std::optional<T>{};
        auto value = read(**member);
        if (!value) return invalid_args(key, value.error().text());
        return std::optional<T>(std::move(*value));
    }

    Expected<Channel> channel(std::string_view key) const;

    // A required argument read by a record reader.
    template <class T>
    Expected<T> record(std::string_view key, const std::function<Parsed<T>(const json::Value&)>& read) const {
        auto member = required_member(key);
        if (!member) return std::unexpected(member.error());
        auto value = read(**member);
        if (!value) return invalid_args(key, value.error().text());
        return std::move(*value);
    }

    template <class F>
    auto run_blocking(F&& f) const;

    std::unexpected<CommandFailure> invalid_args(std::string_view key, std::string_view cause) const {
        return text_failure(fmt::format("invalid args `{}` for command `{}`: {}", key, call_.command, cause));
    }

private:
    Expected<const json::Value*> required_member(std::string_view key) const;
    Expected<const json::Value*> optional_member(std::string_view key) const;

    Host& host_;
    const Call& call_;
};

// A command answers with a value, or with JSON text our own writer already
// made (a large answer written straight from its rows, with no tree between);
// every transport sends either as it sends the other.
using Answer = std::variant<json::Value, json::Text>;
using Outcome = Expected<Answer>;
using Body = std::function<Outcome(Invocation&)>;

struct CommandBody {
    Body run;
    // The reply when the body ends abnormally (throws).
    std::optional<CommandFailure> join_failure;
};

// Bodies by command name; names not registered answer NotImplemented.
class BodyRegistry {
public:
    // Refuses (false) a name that is not in the command table or already has a body.
    bool add(std::string_view name, Body run, std::optional<CommandFailure> join_failure = std::nullopt);
    const CommandBody* find(std::string_view name) const;

private:
    std::unordered_map<std::string_view, CommandBody> bodies_;
};

class Host {
public:
    explicit Host(BodyRegistry bodies);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    States& states() { return states_; }
    Runtime& runtime() { return *runtime_; }

    // Answers the call exactly once; may return before it is answered.
    void invoke(Call call);

private:
    void run_wrapper(const CommandInfo& info, const Call& call);

    States states_;
    BodyRegistry bodies_;
    std::unique_ptr<Runtime> runtime_;
};

// ---------------------------------------------------------------------------

template <class T>
Expected<std::shared_ptr<T>> Invocation::state(std::string_view field) const {
    auto value = host_.states().get<T>();
    if (!value)
        return text_failure(fmt::format(
            "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
            field, call_.command));
    return value;
}

template <class T>
std::shared_ptr<T> Invocation::try_state() const {
    return host_.states().get<T>();
}

template <class F>
auto Invocation::run_blocking(F&& f) const {
    return host_.runtime().run_blocking(std::forward<F>(f));
}

// The answer of a command whose area is not built yet.
Outcome not_built(std::string task);

}  // namespace tolvar::ipc
