// A photo sent in a chat turned into one proposal: the engine must see
// pictures, the text is read outside every lock, and the fixed reading
// rules decide between a person and a promise.
#include "chat/service/scaffold.h"
#include "chat/service/service.h"

namespace tolvar::chat::service {

namespace pc = photo_capture;
using Kind = pc::PhotoError::Kind;

namespace {

std::unexpected<pc::PhotoError> refuse(Kind kind) { return std::unexpected(pc::PhotoError{kind, {}}); }
std::unexpected<pc::PhotoError> failed(const CoreError& error) { return std::unexpected(pc::PhotoError::from(error)); }
// A store step that answered without a value.
std::unexpected<pc::PhotoError> no_store() {
    return std::unexpected(pc::PhotoError{Kind::failed, "the memory store is not available"});
}

}  // namespace

std::expected<pc::PhotoCapture, pc::PhotoError> ChatService::propose_from_photo(std::string_view user_message_id,
                                                                                std::span<const std::uint8_t> bytes,
                                                                                const pc::PictureReader& reader) {
    auto& in = *inner_;
    // Only a peek: a photo never loads a model.
    const auto ready = in.engine ? in.engine->peek() : std::nullopt;
    if (!ready || !ready->vision) return refuse(Kind::model_cannot_see_pictures);

    auto text = reader(bytes);
    if (!text) return std::unexpected(pc::from_read_failure(text.error(), bytes));

    auto today = run_step<std::optional<std::string>>(*in.db, [](db::Connection& conn) -> Result<std::optional<std::string>> {
        return TRY(conn.query_value<std::string>("SELECT date('now','localtime')"));
    });
    if (!today) return failed(today.error());
    if (!*today) return no_store();

    auto reading = pc::interpret(*text, **today);
    if (!reading) return std::unexpected(std::move(reading).error());

    if (const auto* person = std::get_if<pc::Person>(&*reading)) {
        if (!in.capture) return no_store();
        auto proposals = in.capture->propose_from_photo(user_message_id, person->content, ready->model);
        if (!proposals) return failed(proposals.error());
        // Further proposals stay in the memory core; the answer is one.
        if (proposals->empty()) return refuse(Kind::declined);
        return pc::PhotoCapture{std::move(proposals->front())};
    }

    const auto& promise = std::get<pc::Promise>(*reading);
    auto suggestion = run_step<std::optional<commitment_suggestions::CommitmentSuggestionView>>(
        *in.db, [&](db::Connection& conn) { return pc::propose_promise(conn, user_message_id, promise); });
    if (!suggestion) return failed(suggestion.error());
    if (!*suggestion) return refuse(Kind::no_amount_or_date);
    return pc::PhotoCapture{std::move(**suggestion)};
}

}  // namespace tolvar::chat::service
