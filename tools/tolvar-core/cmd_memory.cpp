// memory …: the memory core from a shell — remember, correct, keep an
// edited wording, undo, history, detail, going private, the profile and the
// logged search — printing the records the memory commands answer (an
// error prints its JSON and exits 1).
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "command.h"
#include "memory/corrections.h"
#include "memory/profile.h"
#include "memory/provenance.h"
#include "memory/records.h"
#include "memory/remember.h"
#include "memory/retrieval.h"
#include "memory/use_in_answers.h"
#include "options.h"
#include "store_for_tool.h"
#include "webhook/notify.h"

namespace tolvar::tool {

namespace {

using namespace memory;

#if TOLVAR_TEST_HOOKS
// With TOLVAR_WEBHOOK_RECORD set, every webhook is appended to that file as
// one JSON line, so a test can see what a run told the webhooks.
class FileWebhooks : public webhook::WebhookService {
public:
    explicit FileWebhooks(std::string path) : path_(std::move(path)) {}
    void deliver(webhook::WebhookEvent event, const json::Value& payload) override {
        std::lock_guard lock(mutex_);
        json::Value line = json::Value::object();
        line["event"] = webhook::event_name(event);
        line["payload"] = payload;
        std::ofstream(path_, std::ios::app) << json::dump(line) << '\n';
        ++delivered_;
    }
    std::size_t delivered() {
        std::lock_guard lock(mutex_);
        return delivered_;
    }

private:
    std::string path_;
    std::mutex mutex_;
    std::size_t delivered_ = 0;
};

std::shared_ptr<FileWebhooks> record_webhooks() {
    const char* path = std::getenv("TOLVAR_WEBHOOK_RECORD");
    if (!path || !*path) return nullptr;
    auto service = std::make_shared<FileWebhooks>(path);
    webhook::install(service);
    return service;
}

// Delivery runs on a detached thread: give it a moment before the process ends.
void wait_for_webhooks(const std::shared_ptr<FileWebhooks>& service, std::size_t n) {
    if (!service) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (service->delivered() < n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
#endif

Result<MemoryKind> kind_arg(const Parsed& p) {
    auto text = p.option("kind").value_or("preference");
    auto kind = kind_from_text(text);
    if (!kind) return std::unexpected(CoreError::storage("unknown memory kind " + text));
    return *kind;
}

json::Value versions_json(const std::vector<MemoryVersion>& versions) {
    json::Value out = json::Value::array();
    for (const auto& v : versions) out.push_back(to_json(v));
    return out;
}

int run(const Args& args) {
    if (args.size() < 2) return usage_error("memory");
    const std::string& sub = args[0];
    const std::string& dir = args[1];
    auto p = parse_args(Args(args.begin() + 2, args.end()), {});
    const auto& pos = p.positional;
    auto need = [&](std::size_t n) { return pos.size() == n; };
    auto request = p.option("request").value_or("");

    if (sub == "remember" && need(1)) {
#if TOLVAR_TEST_HOOKS
        auto hooks = record_webhooks();
#endif
        int status = with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            json::Value out = json::Value::object();
            out["memoryId"] = TRY(remember(conn, pos[0], TRY(kind_arg(p)), request));
            return out;
        });
#if TOLVAR_TEST_HOOKS
        wait_for_webhooks(hooks, status == 0 ? 1 : 0);
#endif
        return status;
    }
    if (sub == "correct" && need(2))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            auto reason = p.option("reason");
            std::optional<std::string_view> reason_view;
            if (reason) reason_view = *reason;
            json::Value out = json::Value::object();
            out["versionId"] = TRY(correct(conn, pos[0], pos[1], TRY(kind_arg(p)), "", reason_view, request));
            return out;
        });
    if (sub == "keep" && need(2))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            return to_json(TRY(keep_edited_version(conn, pos[0], pos[1], request)));
        });
    if (sub == "undo" && need(1))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            json::Value out = json::Value::object();
            out["memoryId"] = TRY(undo_replacement(conn, pos[0]));
            return out;
        });
    if (sub == "history" && need(1))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            return versions_json(TRY(history(conn, pos[0])));
        });
    if (sub == "detail" && need(1))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            return to_json(TRY(open_detail(conn, pos[0])));
        });
    if (sub == "private" && need(2) && (pos[1] == "on" || pos[1] == "off"))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            // "on" makes the memory private: it is no longer used in answers.
            return to_json(TRY(set_use_in_answers(conn, pos[0], pos[1] == "off")));
        });
    if (sub == "profile" && need(0))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            auto stored = TRY(profile::get(conn));
            if (!stored) return json::Value(nullptr);
            json::Value out = json::Value::object();
            out["text"] = stored->text;
            out["approxTokens"] = stored->approx_tokens;
            out["builtAt"] = stored->built_at;
            out["memoryIds"] = json::string_list_json(stored->memory_ids);
            return out;
        });
    if (sub == "search" && need(1))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            json::Value out = json::Value::array();
            for (const auto& hit : TRY(retrieve(conn, pos[0]))) out.push_back(to_json(hit));
            return out;
        });
    return usage_error("memory");
}

const ToolCommand memory_command{
    "memory",
    "remember DIR TEXT [--kind preference|assertion] [--request ID] | correct DIR MEMORY TEXT [--kind K] [--reason R] "
    "[--request ID] | keep DIR MEMORY TEXT [--request ID] | undo DIR MEMORY | history DIR MEMORY | detail DIR MEMORY | "
    "private DIR MEMORY on|off | profile DIR | search DIR QUESTION",
    run};

}  // namespace

}  // namespace tolvar::tool
