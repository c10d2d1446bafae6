#include "commands/support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <fmt/core.h>

#include "chat_app/chat_app.h"
#include "commands/app.h"
#include "commands/store_calls.h"
#include "egress/requests.h"
#include "ipc/decode.h"
#include "models/hardware.h"
#include "network/deployment.h"
#include "startup/state.h"
#include "support/outbox.h"
#include "support/service.h"
#include "utf8.h"

extern char** environ;

namespace tolvar::commands::support {

namespace {

using chat_app::ChatApp;
using ipc::Invocation;
using ipc::Outcome;
using ipc::core_failure;
namespace outbox = support_outbox;

std::int64_t now_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::max<std::int64_t>(0, ms.count());
}

std::string machine_name() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

std::string diagnostics_text(ChatApp* app) {
    std::string model = "none";
    if (app && app->engine_host) {
        if (auto id = app->engine_host->loaded_id()) {
            model = *id;
            if (auto installed = app->engine_host->installed_model(*id)) {
                std::string_view name = utf8::is_valid(installed->name) ? utf8::trim(installed->name) : "";
                if (!name.empty()) model = std::string(name);
            }
        }
    }
    return fmt::format("App version: {}\nSystem: {} {}\nModel in use: {}", app_version(),
                       tolvar::models::hardware::platform_word(tolvar::models::hardware::this_platform), machine_name(), model);
}

json::Parsed<outbox::SupportTopic> read_topic(const json::Value& value) {
    if (auto topic = outbox::topic_from_json(value)) return *topic;
    std::string shown = value.is_string() ? value.get<std::string>() : json::dump(value);
    return std::unexpected(ipc::unknown_variant(shown, {"problem", "question", "other"}));
}

Outcome store_unavailable() { return core_failure(CoreError(errors::StoreUnavailable{})); }

template <class F>
Outcome on_open_store(Invocation& in, F&& call) {
    auto store = TRY(in.state<startup::Store>("store"));
    if (!store->db) return store_unavailable();
    return on_store(*store, std::forward<F>(call));
}

json::Value views_json(const std::vector<outbox::TicketView>& views) {
    json::Value out = json::Value::array();
    for (const auto& v : views) out.push_back(outbox::to_json(v));
    return out;
}

Outcome diagnostics(Invocation& in) {
    auto app = in.try_state<ChatApp>();
    return json::Value(diagnostics_text(app.get()));
}

Outcome limit(Invocation& in) {
    return on_open_store(in, [](db::Connection& conn) -> Result<json::Value> {
        auto n = TRY(outbox::count_last_hour(conn, now_ms()));
        return n >= outbox::hourly_limit ? json::Value(outbox::rate_sentence()) : json::Value(nullptr);
    });
}

Outcome pending(Invocation& in) {
    return on_open_store(in, [](db::Connection& conn) -> Result<json::Value> {
        return views_json(TRY(outbox::pending(conn)));
    });
}

Outcome draft(Invocation& in) {
    auto id = TRY(in.arg<std::string>("id"));
    return on_open_store(in, [&](db::Connection& conn) -> Result<json::Value> {
        for (const auto& t : TRY(outbox::queued(conn)))
            if (t.id == id)
                return json::Value{{"email", t.email}, {"topic", outbox::name(t.topic)}, {"message", t.message},
                                   {"attachDiagnostics", t.diagnostics.has_value()}};
        return json::Value(nullptr);
    });
}

Outcome discard(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto id = TRY(in.arg<std::string>("id"));
    if (auto refused = write_gate(*startup, *store)) return std::unexpected(*refused);
    if (!store->db) return store_unavailable();
    return on_store(*store, [&](db::Connection& conn) -> Result<json::Value> {
        TRY(outbox::discard(conn, id, now_ms()));
        return json::Value(nullptr);
    });
}

Outcome submit(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto email = TRY(in.arg<std::string>("email"));
    auto topic = TRY(in.record<outbox::SupportTopic>("topic", read_topic));
    auto message = TRY(in.arg<std::string>("message"));
    auto attach = TRY(in.arg<bool>("attachDiagnostics"));
    auto seen = TRY(in.optional_arg<std::string>("diagnostics"));
    if (auto refused = write_gate(*startup, *store)) return std::unexpected(*refused);

    std::optional<std::string> diagnostics;
    if (attach) {
        std::string fresh = diagnostics_text(app.get());
        if (!seen || *seen != fresh)
            return core_failure(CoreError::invalid_setting("support.diagnostics", "The diagnostics changed. Review them again."));
        diagnostics = std::move(fresh);
    }
    if (!app->support) return store_unavailable();
    tolvar::support::Submission submission{email, message, diagnostics, topic};
    auto done = in.run_blocking([service = app->support, submission] { return service->submit(submission); });
    if (!done)
        return core_failure(CoreError(errors::InvalidChatOperation{"the support message ended unexpectedly"}));
    if (!*done) return core_failure(done->error());
    return outbox::to_json(**done);
}

Outcome flush(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto app = TRY(in.state<ChatApp>("app"));
    auto id = TRY(in.optional_arg<std::string>("id"));
    if (write_gate(*startup, *store)) return json::Value::array();
    if (!app->support) return store_unavailable();
    auto done = in.run_blocking([service = app->support, id] { return service->flush(id); });
    if (!done) return core_failure(CoreError(errors::InvalidChatOperation{"the support retry ended unexpectedly"}));
    if (!*done) return core_failure(done->error());
    return views_json(**done);
}

Outcome mail(Invocation& in) {
    auto subject = TRY(in.arg<std::string>("subject"));
    auto message = TRY(in.arg<std::string>("message"));
    auto made = mail_fallback(app_version(), subject, message);
    return json::Value{{"copied", made.copied}, {"mailto", made.mailto}};
}

Outcome open_mailto(Invocation& in) {
    auto link = TRY(in.arg<std::string>("mailto"));
    if (!is_support_mailto(link)) return json::Value(false);
    auto done = in.run_blocking(
        [link] { return opener_succeeded("xdg-open", {link}, std::chrono::milliseconds(1500)); });
    return json::Value(done ? *done : false);
}

}  // namespace

MailFallback mail_fallback(std::string_view version, std::string_view subject, std::string_view message) {
    std::string copied = fmt::format("{}\n\nApp version: {}", message, version);
    std::string_view head = utf8::is_valid(copied) ? utf8::first_chars(copied, 6000) : std::string_view(copied);
    std::string body;
    for (char c : head) {
        if (c == '\n') body += "\r\n";
        else body += c;
    }
    std::string link = fmt::format("mailto:{}?subject={}&body={}", network::support_mailbox, egress::percent_encode(subject),
                                   egress::percent_encode(body));
    return {std::move(copied), std::move(link)};
}

bool is_support_mailto(std::string_view link) {
    const std::string head = fmt::format("mailto:{}?", network::support_mailbox);
    if (!link.starts_with(head)) return false;
    std::string_view rest = link.substr(head.size());
    std::set<std::string_view> keys;
    for (;;) {
        std::size_t amp = rest.find('&');
        std::string_view part = rest.substr(0, amp);
        std::size_t eq = part.find('=');
        if (part.empty() || eq == std::string_view::npos) return false;
        std::string_view key = part.substr(0, eq);
        if ((key != "body" && key != "subject") || !keys.insert(key).second) return false;
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return keys.size() == 2;
}

bool opener_succeeded(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(child, &status, WNOHANG);
        if (r == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (r < 0) return false;
        // Still running: a mail program that keeps the opener busy counts as
        // opened; the child is left to run (and reaped by the system later).
        if (std::chrono::steady_clock::now() >= deadline) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void register_support_commands(ipc::BodyRegistry& registry) {
    registry.add("support_diagnostics", diagnostics);
    registry.add("support_limit", limit);
    registry.add("support_pending", pending);
    registry.add("support_draft", draft);
    registry.add("support_discard", discard);
    registry.add("support_submit", submit, ipc::CommandFailure(CoreError(errors::InvalidChatOperation{"the support message ended unexpectedly"})));
    registry.add("support_flush", flush, ipc::CommandFailure(CoreError(errors::InvalidChatOperation{"the support retry ended unexpectedly"})));
    registry.add("support_mail_fallback", mail);
    registry.add("support_open_mailto", open_mailto);
}

}  // namespace tolvar::commands::support
