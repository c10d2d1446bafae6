// `link pipe COMPUTER-DIR PHONE-DIR TEXT`: pairs the second folder's store
// with the first's over an in-process pipe, sends TEXT from the second as a
// chat answered by the first's own engine, and prints the reply.
#include <condition_variable>
#include <mutex>

#include "chat/service/service.h"
#include "chat/service/worker.h"
#include "command.h"
#include "core_backend.h"
#include "device_link/primitives.h"
#include "host_for_tool.h"
#include "join.h"
#include "memory_dialer.h"
#include "network/gate.h"
#include "providers/registry.h"
#include "remote_chat.h"
#include "store_for_tool.h"

namespace tolvar::tool {
namespace cmd_link {

namespace {

namespace cs = chat::service;
namespace fs = std::filesystem;

// Collects the phone's reply until its end.
class ReplyWaiter final : public cs::ChatEventSink {
public:
    // Runs on whatever thread delivers the event while wait() may be blocked on another, so the
    // fields are changed under the mutex. Tokens are appended in the order they arrive; Done and
    // Error both mark the end.
    void send(cs::ChatEvent event) override {
        std::lock_guard lock(mutex_);
        if (auto* token = std::get_if<cs::events::Token>(&event)) text_ += token->text;
        if (auto* done = std::get_if<cs::events::Done>(&event)) {
            // A Done without a finish word is reported as "stop", so a null finish in the output
            // means the reply ended with an error.
            finish_ = done->finish.value_or("stop");
            ended_ = true;
        }
        if (auto* error = std::get_if<cs::events::Error>(&event)) {
            error_ = error->message;
            kind_ = error->kind;
            ended_ = true;
        }
        // Wakes the waiter for tokens too; its predicate sends it back to sleep until the end flag
        // is set.
        changed_.notify_all();
    }
    // Blocks without a time limit until Done or Error has arrived. Because the flag is tested
    // first, an end that came before this call is not missed. After an error the text received up
    // to then is still returned.
    json::Value wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ended_; });
        json::Value out = json::Value::object();
        out["reply"] = text_;
        out["finish"] = json::or_null(finish_);
        out["error"] = json::or_null(error_);
        out["kind"] = json::or_null(kind_);
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
    std::optional<std::string> finish_, error_, kind_;
    // Guarded by the mutex like the text and the results, and the sole condition that wait()
    // tests.
    bool ended_ = false;
};

// Thirty-two random bytes written as 64 hex digits. They are drawn anew on each call, so every run
// pairs under two fresh ids.
std::string device_id() { return device_link::hex(*device_link::random_bytes(32)); }

// Builds both sides in one process: stores first, then the computer's host, then the pairing, and
// last the phone's chat. The reply crosses the pipe between two separate stores, and the exit code
// follows its error field.
int run_pipe(const std::string& computer_dir, const std::string& phone_dir, const std::string& text) {
    auto computer_db = open_shared_store(computer_dir);
    if (!computer_db) return print_error(computer_db.error());
    auto phone_db = open_shared_store(phone_dir);
    if (!phone_db) return print_error(phone_db.error());

    // The computer: its engine, its chat service, its ledger and its host.
    auto rig = make_host_rig(computer_dir, *computer_db);
    // No model is named, so the host picks one. The chosen id is used again below for the phone's
    // thread, which must ask for a model the computer can run.
    auto model = rig.host->choose_model(std::nullopt);
    if (!model) return print_error(model.error());
    auto registry = std::make_shared<providers::ProviderRegistry>();
    // Registers the engine's own provider, so the computer's chat service answers with the model
    // chosen above.
    registry->register_provider(rig.host->provider());
    auto paths = cs::ChatPaths::under(computer_dir);
    auto chat = std::make_shared<cs::ChatService>(*computer_db, rig.host, registry,
                                                  std::make_shared<chat::Attachments>(paths.attachments, computer_dir),
                                                  paths, std::nullopt, std::make_shared<cs::LocalReplyWorker>());
    auto engine = rig.host;
    // Both callbacks hold a shared reference to the engine and ask it at the time of the call, so
    // the list of models reflects what is installed then.
    auto backend = std::make_shared<link::core_backend::CoreChatBackend>(
        chat, *computer_db,
        [engine] {
            std::vector<link::wire::ModelInfo> out;
            for (const auto& m : engine->installed()) out.push_back({m.id, m.name, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
            return out;
        },
        [engine](std::string_view id) { return engine->has_installed(id); });
    auto ledger = std::make_shared<network::LedgerStore>(*computer_db);
    // Shared between the host and the code below: a code opened here is one the host can recognise
    // when the phone presents it.
    auto offers = std::make_shared<link::pairing::Offers>();
    const auto computer_id = device_id();
    auto host = link::host::Host::with_kind_and_limit(
        {computer_id, "Computer", std::make_shared<link::pairs::StorePairs>(device_link::DeviceStore(*computer_db)),
         backend, std::make_shared<link::core_backend::CoreAudit>(std::make_shared<network::ConsentGate>(ledger, nullptr)),
         offers, nullptr, nullptr});

    // The phone: pairs with the computer's code, then asks in a chat of its own.
    const auto phone_id = device_id();
    auto dialer = std::make_shared<link::peer::MemoryDialer>(host, phone_id);
    // Has to come before the join, which presents this code together with both device ids.
    auto code = offers->open(std::chrono::steady_clock::now());
    if (!code) return print_error(code.error());
    device_link::DeviceStore phone_devices(*phone_db);
    auto joined = link::peer::pair_join(*dialer, phone_devices,
                                        {code->code, computer_id, phone_id, "Phone", device_link::DeviceKind::phone});
    if (!joined) return print_error(joined.error().into_core());
    dialer->reset();
    // The callback ignores the requested id and returns the one dialer, since a single computer
    // sits at the other end of this pipe.
    auto computers = std::make_shared<link::remote::PairedComputers>(
        phone_devices,
        [dialer](std::string_view) -> std::expected<std::shared_ptr<link::peer::Dialer>, link::peer::LinkError> {
            return dialer;
        },
        "Phone");
    (void)computers->refresh(computer_id);
    auto phone_paths = cs::ChatPaths::under(phone_dir);
    // The phone's service gets neither an engine nor a provider registry, so it cannot answer by
    // itself; the remote set below is where its replies come from.
    auto phone_chat = std::make_shared<cs::ChatService>(
        *phone_db, nullptr, nullptr, std::make_shared<chat::Attachments>(phone_paths.attachments, phone_dir), phone_paths,
        std::nullopt, std::make_shared<cs::LocalReplyWorker>());
    phone_chat->set_remote(computers);
    // The provider part "link:" plus the computer's id points the thread at the paired computer,
    // and the model part is the id chosen on that side.
    auto thread = phone_chat->thread_create(std::nullopt, chat::ModelRefView{"link:" + computer_id, *model, std::nullopt}, false);
    if (!thread) return print_error(thread.error());
    cs::SendRequest send;
    send.thread_id = thread->id;
    send.text = text;
    auto waiter = std::make_shared<ReplyWaiter>();
    auto sent = phone_chat->send_message(send, waiter, false, false, std::nullopt);
    // A refused send returns here, before the wait, which would block for good if no closing event
    // came.
    if (!sent) return print_error(sent.error());
    auto out = waiter->wait();
    out["computer"] = computer_id;
    out["phone"] = phone_id;
    out["model"] = *model;
    print(out);
    // The asking side stops before the answering one, and the engine is unloaded last, when both
    // chat services have been shut down.
    phone_chat->shutdown_bounded();
    chat->shutdown_bounded();
    host.reset();
    dialer.reset();
    rig.host->unload();
    // A reply that ended with an error is still printed in full above; just the exit code tells
    // the shell about it.
    return out["error"].is_null() ? 0 : 1;
}

int run_link(const Args& args) {
    if (args.size() == 4 && args[0] == "pipe") return run_pipe(args[1], args[2], args[3]);
    return usage_error("link");
}

}  // namespace

const ToolCommand link_command{"link", "pipe COMPUTER-DIR PHONE-DIR TEXT", run_link};

}  // namespace cmd_link
}  // namespace tolvar::tool
