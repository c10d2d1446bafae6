// The host's backends over the core: chats of a paired device become turns
// of this computer's chat service, one thread per (device, client chat),
// whose events are forwarded into the host's reply state; every connection
// and chat use is admitted by the consent gate and written to the ledger.
//
// One rule: a failing start reaches the device as one sentence, with the
// cause only on standard error, and leaves no stray attachments behind.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend.h"
#include "chat/service/service.h"
#include "db/chat_db.h"
#include "network/gate.h"
#include "network/ledger.h"

namespace tolvar::link::core_backend {

using ModelsFn = std::function<std::vector<wire::ModelInfo>()>;
using HasModelFn = std::function<bool(std::string_view)>;

// Holds the chat service weakly: the service reaches paired computers
// through the link that holds this backend, so a strong hold would keep
// both alive after their owner let go.
class CoreChatBackend final : public backend::ChatBackend {
public:
    CoreChatBackend(std::shared_ptr<chat::service::ChatService> chat, db::SharedChatDb db, ModelsFn models,
                    HasModelFn has_model);
    std::vector<wire::ModelInfo> models() override { return models_(); }
    bool has_model(std::string_view model) override { return has_model_(model); }
    std::expected<std::shared_ptr<backend::ReplyHandle>, std::string> start(
        std::string_view peer, backend::ChatStart request, std::shared_ptr<backend::ReplySink> sink) override;

private:
    Result<std::string> thread_for(chat::service::ChatService& chat, std::string_view peer,
                                   const backend::ChatStart& request);

    std::weak_ptr<chat::service::ChatService> chat_;
    db::SharedChatDb db_;
    ModelsFn models_;
    HasModelFn has_model_;
};

// The message id a reply writes, shared by its forwarder and its stop.
struct MessageCell {
    std::mutex mutex;
    std::optional<std::string> id;
};

class Forward final : public chat::service::ChatEventSink {
public:
    Forward(std::shared_ptr<backend::ReplySink> sink, std::shared_ptr<MessageCell> cell)
        : sink_(std::move(sink)), cell_(std::move(cell)) {}
    void send(chat::service::ChatEvent event) override;

private:
    std::shared_ptr<backend::ReplySink> sink_;
    std::shared_ptr<MessageCell> cell_;
};

// Weak like the backend: the host keeps an ended reply's handle a while.
class Stop final : public backend::ReplyHandle {
public:
    Stop(std::weak_ptr<chat::service::ChatService> chat, std::shared_ptr<MessageCell> cell)
        : chat_(std::move(chat)), cell_(std::move(cell)) {}
    void cancel() override;

private:
    std::weak_ptr<chat::service::ChatService> chat_;
    std::shared_ptr<MessageCell> cell_;
};

class CoreAudit final : public backend::Audit {
public:
    explicit CoreAudit(std::shared_ptr<network::ConsentGate> gate) : gate_(std::move(gate)) {}
    std::expected<std::unique_ptr<backend::AuditRow>, std::uint8_t> admit(std::string_view peer,
                                                                        std::uint8_t kind) override;
    std::expected<std::unique_ptr<backend::AuditRow>, bool> chat_use(std::string_view peer) override;

private:
    std::shared_ptr<network::ConsentGate> gate_;
};

class Row final : public backend::AuditRow {
public:
    Row(std::string id, network::SharedLedgerStore ledger) : id_(std::move(id)), ledger_(std::move(ledger)) {}
    void finish(std::uint64_t sent, std::uint64_t received, bool failed) override;

private:
    std::string id_;
    network::SharedLedgerStore ledger_;
};

// "device:" and the first 8 characters of the key.
std::string ledger_host(std::string_view peer);

}  // namespace tolvar::link::core_backend
