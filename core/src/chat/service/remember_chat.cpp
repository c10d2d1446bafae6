// The Remember box, "remember this message" and the waiting proposals of a
// chat: each answers proposals for the person to confirm; nothing is saved.
#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "chat/bring.h"
#include "chat/memory_capture.h"
#include "chat/message_store.h"
#include "chat/service/service.h"
#include "chat/service/turn_capture.h"
#include "chat/thread_store.h"
#include "utf8.h"

namespace tolvar::chat::service {
namespace {

std::atomic<std::uint64_t> request_sequence{0};

}  // namespace

std::string next_request_id() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return fmt::format("{:x}-{:x}", ms, request_sequence.fetch_add(1));
}

Result<std::vector<ProposalView>> ChatService::remember_text(std::string_view text, std::optional<MemoryKind> kind) {
    auto& in = *inner_;
    const auto trimmed = utf8::trim(text);
    if (trimmed.empty()) return std::unexpected(CoreError(errors::EmptyContent{}));
    const auto request_id = next_request_id();
    auto known = TRY(run_step<std::optional<bring::KnownMatch>>(
        *in.db, [&](db::Connection& conn) { return bring::known_match(conn, trimmed); }));
    if (!known || known->relation != bring::Relation::conflict)
        return propose_from_user_turn(in, request_id, text, TurnCaptureMode::typed_in_remember, kind, std::nullopt,
                                      std::nullopt);
    if (!in.capture) return std::unexpected(CoreError::storage("memory proposals need the data folder"));
    auto asked = TRY(in.capture->run_capture("typed in Remember " + request_id, request_id, text, kind, "",
                                             capture::answer_nothing(), true));
    if (asked.empty())
        return std::unexpected(CoreError::storage("the Replace / Keep both question could not be prepared"));
    return asked;
}

Result<std::vector<ProposalView>> ChatService::remember_message(std::string_view message_id) {
    auto& in = *inner_;
    auto message = TRY(run_step<Message>(*in.db, [&](db::Connection& conn) { return MessageStore(conn).get(message_id); }));
    if (message.role != Role::user)
        return std::unexpected(CoreError(errors::InvalidChatOperation{"only your own messages can be remembered"}));
    auto thread = TRY(run_step<Thread>(*in.db, [&](db::Connection& conn) { return ThreadStore(conn).get(message.thread_id); }));
    if (thread.private_)
        return std::unexpected(CoreError(errors::InvalidChatOperation{"nothing from a private chat is remembered"}));
    return propose_from_user_turn(in, message.id, message.content, TurnCaptureMode::chat_message, std::nullopt,
                                  std::nullopt, std::nullopt);
}

Result<std::vector<ProposalView>> ChatService::proposals(std::string_view thread_id) {
    return run_step<std::vector<ProposalView>>(*inner_->db, [&](db::Connection& conn) -> Result<std::vector<ProposalView>> {
        std::vector<std::pair<std::string, std::string>> documents;  // (id, message id)
        auto stmt = TRY(conn.prepare(
            "SELECT d.id, m.id FROM source_document d JOIN message m "
            "ON d.origin = 'chat message ' || m.id OR d.origin = 'photo in message ' || m.id "
            "WHERE m.thread_id = ?1 AND EXISTS (SELECT 1 FROM candidate k WHERE k.source_document_id = d.id "
            "AND k.state = 'pending') ORDER BY d.ingested_at, d.rowid"));
        TRY(stmt.bind_all(thread_id));
        while (TRY(stmt.step())) documents.emplace_back(stmt.text(0), stmt.text(1));
        std::vector<ProposalView> out;
        for (const auto& [document, message] : documents)
            for (auto& view : TRY(capture::proposals_from(conn, document, message))) out.push_back(std::move(view));
        return out;
    });
}

}  // namespace tolvar::chat::service
