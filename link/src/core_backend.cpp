#include "core_backend.h"

#include <cstdio>

#include "device_link/store.h"

namespace tolvar::link::core_backend {

namespace cs = chat::service;
namespace net = network;

namespace {

constexpr std::string_view could_not_start = "Your computer could not start that reply. Try again.";

std::string failed_start(const std::string& cause) {
    std::fprintf(stderr, "tolvar-link: could not start a reply: %s\n", cause.c_str());
    return std::string(could_not_start);
}

std::string failed_start(const CoreError& error) { return failed_start(error.message()); }

std::optional<std::string> record(net::LedgerStore& ledger, std::string_view peer, net::NetOutcome outcome,
                                  net::NetCategory category, std::string_view note) {
    net::EventStart start{ledger_host(peer), net::NetPurpose::device_link, category, outcome, std::string(note),
                          std::nullopt};
    auto id = ledger.begin(start);
    if (!id) return std::nullopt;
    return *id;
}

// A refusal's row is written whole at once: nothing was sent.
void record_denied(net::LedgerStore& ledger, std::string_view peer, std::string_view note) {
    if (auto id = record(ledger, peer, net::NetOutcome::denied, net::NetCategory::none, note)) {
        (void)ledger.finish(*id, net::EventFinish{});
        ledger.notify(*id);
    }
}

}  // namespace

std::string ledger_host(std::string_view peer) { return "device:" + std::string(peer.substr(0, 8)); }

CoreChatBackend::CoreChatBackend(std::shared_ptr<cs::ChatService> chat, db::SharedChatDb db, ModelsFn models,
                                 HasModelFn has_model)
    : chat_(std::move(chat)), db_(std::move(db)), models_(std::move(models)), has_model_(std::move(has_model)) {}

Result<std::string> CoreChatBackend::thread_for(cs::ChatService& chat, std::string_view peer,
                                                const backend::ChatStart& request) {
    auto found = TRY(db_->with_conn([&](db::Connection& conn) -> Result<std::optional<std::string>> {
        auto id = conn.query_value<std::string>(
            "SELECT thread_id FROM device_link_chat WHERE peer_key = ?1 AND remote_chat = ?2", peer, request.chat);
        if (!id) return std::unexpected(CoreError::from_sqlite(id.error()));
        return *id;
    }));
    std::optional<chat::ModelRefView> model;
    if (request.model) model = chat::ModelRefView{"local", *request.model, std::nullopt};
    std::string thread_id;
    if (found) {
        thread_id = *found;
    } else {
        auto thread = TRY(chat.thread_create(std::nullopt, model, false));
        thread_id = thread.id;
        TRY(db_->with_conn([&](db::Connection& conn) -> Result<> {
            auto r = conn.execute("INSERT OR REPLACE INTO device_link_chat (peer_key, peer_role, remote_chat, "
                                  "thread_id) VALUES (?1, 'client', ?2, ?3)",
                                  peer, request.chat, thread_id);
            if (!r) return std::unexpected(CoreError::from_sqlite(r.error()));
            return {};
        }));
        device_link::DeviceStore store(db_);
        auto row = store.get(peer, device_link::DeviceRole::client);
        const std::string name = row && *row ? (*row)->name : "your phone";
        cs::ThreadUpdate title;
        title.title = "From " + name;
        (void)chat.thread_update(thread_id, title);
    }
    if (model) TRY(chat.set_model(thread_id, *model));
    return thread_id;
}

std::expected<std::shared_ptr<backend::ReplyHandle>, std::string> CoreChatBackend::start(
    std::string_view peer, backend::ChatStart request, std::shared_ptr<backend::ReplySink> sink) {
    auto chat = chat_.lock();
    if (!chat) return std::unexpected(failed_start("the chat service has ended"));
    auto thread = thread_for(*chat, peer, request);
    if (!thread) return std::unexpected(failed_start(thread.error()));
    std::vector<std::string> attachments;
    auto forget = [&] {
        for (const auto& id : attachments) (void)chat->attachment_delete(id);
    };
    for (const auto& f : request.files) {
        std::optional<std::string> picture, text;
        if (f.kind == "image")
            picture = f.image;
        else
            text = f.text;
        auto stored = chat->attachment_receive(f.name, picture, text, f.bytes);
        if (!stored) {
            forget();
            return std::unexpected(failed_start(stored.error()));
        }
        attachments.push_back(*stored);
    }
    auto cell = std::make_shared<MessageCell>();
    cs::SendRequest send;
    send.thread_id = *thread;
    send.text = std::move(request.text);
    send.attachment_ids = attachments;
    send.thinking = request.thinking;
    auto sent = chat->send_message(send, std::make_shared<Forward>(std::move(sink), cell), false, false, std::nullopt);
    if (!sent) {
        forget();
        return std::unexpected(failed_start(sent.error()));
    }
    {
        std::lock_guard lock(cell->mutex);
        cell->id = sent->message_id;
    }
    return std::make_shared<Stop>(chat_, cell);
}

void Forward::send(cs::ChatEvent event) {
    namespace ev = cs::events;
    if (auto* started = std::get_if<ev::Started>(&event)) {
        std::lock_guard lock(cell_->mutex);
        cell_->id = started->message_id;
    } else if (auto* token = std::get_if<ev::Token>(&event)) {
        sink_->text(token->text);
    } else if (auto* memories = std::get_if<ev::Memories>(&event)) {
        sink_->memories(static_cast<std::uint32_t>(memories->used), static_cast<std::uint32_t>(memories->available));
    } else if (auto* done = std::get_if<ev::Done>(&event)) {
        const auto tokens = done->message.tokens_out.value_or(0);
        sink_->end(done->finish.value_or("stop"), tokens < 0 ? 0u : static_cast<std::uint32_t>(tokens));
    } else if (auto* error = std::get_if<ev::Error>(&event)) {
        sink_->error(error->kind, error->message);
    }
}

void Stop::cancel() {
    std::optional<std::string> id;
    {
        std::lock_guard lock(cell_->mutex);
        id = cell_->id;
    }
    if (!id) return;
    if (auto chat = chat_.lock()) chat->stop(*id);
}

std::expected<std::unique_ptr<backend::AuditRow>, std::uint8_t> CoreAudit::admit(std::string_view peer,
                                                                               std::uint8_t kind) {
    auto& ledger = *gate_->ledger();
    if (kind == 2) {
        record_denied(ledger, peer, net::as_str(net::ConsentReason::device_not_paired));
        return std::unexpected(std::uint8_t{2});
    }
    const auto note = kind == 0 ? net::ConsentReason::paired_device : net::ConsentReason::pairing_code;
    auto admitted = gate_->admit_device(note);
    if (!admitted) {
        record_denied(ledger, peer, net::as_str(admitted.error().reason));
        return std::unexpected(static_cast<std::uint8_t>(admitted.error().kind == net::RefusalKind::blocked ? 0 : 1));
    }
    auto id = record(ledger, peer, admitted->outcome, kind == 0 ? net::NetCategory::chat_text : net::NetCategory::none,
                     net::as_str(note));
    if (!id) return std::unexpected(std::uint8_t{1});
    ledger.notify(*id);
    return std::make_unique<Row>(*id, gate_->ledger());
}

std::expected<std::unique_ptr<backend::AuditRow>, bool> CoreAudit::chat_use(std::string_view peer) {
    auto& ledger = *gate_->ledger();
    auto admitted = gate_->admit_device(net::ConsentReason::paired_device);
    if (!admitted) {
        record_denied(ledger, peer, net::as_str(admitted.error().reason));
        return std::unexpected(admitted.error().kind != net::RefusalKind::blocked);
    }
    auto id = record(ledger, peer, admitted->outcome, net::NetCategory::chat_text,
                     net::as_str(net::ConsentReason::paired_device));
    if (!id) return std::unexpected(true);
    return std::make_unique<Row>(*id, gate_->ledger());
}

void Row::finish(std::uint64_t sent, std::uint64_t received, bool failed) {
    net::EventFinish end;
    end.bytes_out = sent;
    end.bytes_in = received;
    if (failed) end.outcome = net::NetOutcome::denied;
    if (ledger_->finish(id_, end)) ledger_->notify(id_);
}

}  // namespace tolvar::link::core_backend
