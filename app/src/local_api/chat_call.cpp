/*
 * Carries a chat request through the steps around the engine's answer. The requested model is
 * checked and may be rewritten to an id, a ledger row is opened, the memory block goes into the
 * messages, the outcome sets or clears the noted load failure, and the row is closed. The Call
 * passed between these steps holds the key, the connection and the shared backend and ledger.
 * close_row needs the row that open_row returned, so a chat goes on only when opening succeeded.
 */
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "local_api/routes.h"

namespace tolvar::local_api {

std::string left_out_part(std::string_view type) {
    return fmt::format("Tolvar's local API takes text only, so the model would not see the request's {} part. Send "
                       "the text alone, or ask about pictures and files in the Tolvar window.",
                       type);
}

std::string call_detail(const ApiKeyView& key) { return network::local_key_detail(key.name, key.can_read_memory()); }

void record_failed_check(Call& call) {
    (void)call.state.ledger->record_local(network::NetOutcome::allowed, call_detail(call.key), call.wire.written(),
                                          call.bytes_in);
}

// Bytes out start at 0 because nothing has been answered yet; close_row writes the final count.
// None means the ledger did not take the row.
std::optional<std::string> open_row(Call& call) {
    auto row = call.state.ledger->record_local(network::NetOutcome::allowed, call_detail(call.key), 0, call.bytes_in);
    if (!row) return std::nullopt;
    return *row;
}

void insert_memory_block(std::vector<providers::ChatMessage>& messages, const std::string& block) {
    if (block.empty()) return;
    auto last_user = std::find_if(messages.rbegin(), messages.rend(),
                                  [](const providers::ChatMessage& m) { return m.role == providers::Role::user; });
    // base() points one past the message found, so one step back puts the block directly before
    // it: in [system, user, assistant, user] it lands at index 3. Without a user message it goes
    // to the end.
    auto at = last_user == messages.rend() ? messages.end() : std::prev(last_user.base());
    messages.insert(at, providers::ChatMessage::make(providers::Role::system, block));
}

void add_memory(Call& call, providers::ChatRequest& request) {
    if (!call.key.can_read_memory()) return;
    std::string query;
    // The newest user message is the query for the memory block; with no user message the query
    // stays empty.
    for (auto it = request.messages.rbegin(); it != request.messages.rend(); ++it) {
        if (it->role == providers::Role::user) {
            query = it->content;
            break;
        }
    }
    insert_memory_block(request.messages, call.state.backend->memory_block_for(query));
}

void close_row(Call& call, const std::string& row) {
    call.state.backend->release_memory();
    (void)call.state.ledger->finish(row, network::EventFinish{.bytes_out = call.wire.written(), .bytes_in = call.bytes_in});
}

// A busy answer or a status other than 503 leaves the noted failure as it was, neither setting nor
// clearing it.
void note_outcome(const std::optional<ApiError>& failure) {
    if (!failure) {
        clear_load_failure();
    } else if (failure->message != busy_text && failure->status == 503) {
        set_load_failure(failure->message);
    }
}

std::optional<ModelCheck> check_model(Backend& backend, std::string& model) {
    auto models = backend.models();
    if (!models)
        return ModelCheck{{"model_unavailable", 503, fmt::format("Tolvar could not load {}: {}.", model, models.error())},
                          true};
    if (models->empty()) return ModelCheck{{"no_model", 503, "No model is installed in Tolvar."}, false};
    // Ids are tried before names, so a text that is one model's id and another's name means the
    // id.
    if (std::ranges::any_of(*models, [&](const providers::OfferedModel& m) { return m.id == model; })) return std::nullopt;
    // The model list shows each id with the name the window shows: a program
    // may send either, and a name two models share is answered with their ids.
    std::vector<std::string> named;
    for (const auto& m : *models)
        if (m.name == model) named.push_back(m.id);
    if (named.size() == 1) {
        // The caller's string is changed to the id, which the engine request then carries.
        model = named.front();
        return std::nullopt;
    }
    if (named.size() > 1)
        return ModelCheck{{"model_not_found", 404,
                           fmt::format("Tolvar has {} models called {}: send one of their ids: {}.", named.size(), model,
                                       fmt::join(named, ", "))},
                          false};
    return ModelCheck{{"model_not_found", 404, fmt::format("Tolvar has no model called {} on this device.", model)},
                      false};
}

}  // namespace tolvar::local_api
