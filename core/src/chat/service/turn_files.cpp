/*
 * Chooses the files and pictures that go with a chat request, prices the pictures in tokens and
 * reads the engine's refusals. turn_files fills a TurnFiles, price_pictures adds the costs and
 * pictures_window sums them; leave_out_oldest_picture can then take pictures away one at a time
 * until attach_pictures moves the rest into the request. Up to that move, pictures, picture_files,
 * earlier and picture_count are kept in step and have to change together. attach_pictures also
 * fills sent in request order, and refused_picture and leave_out_earlier_pictures depend on that
 * order, so they belong after it.
 */
#include "chat/service/turn_files.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <regex>

#include <fmt/format.h>

#include "chat/attachments.h"
#include "chat/message_store.h"
#include "chat/service/reply_steps.h"
#include "chat/service/service.h"
#include "engine/client.h"

namespace tolvar::chat::service {

namespace {

bool is_picture(const StoredAttachment& a) { return a.kind() == "image"; }

std::size_t pictures_in(const std::vector<StoredAttachment>& list) {
    return static_cast<std::size_t>(std::ranges::count_if(list, is_picture));
}

// This message's files, and the earlier questions' pictures that may fill
// the request's slots, newest first.
struct Chosen {
    std::vector<StoredAttachment> own;
    std::vector<std::pair<std::string, std::vector<StoredAttachment>>> earlier;
};

// The earlier pictures of a question with the files `own` asked below
// `parent_id`; `own_id` is the question's own row when it is stored, where
// a damaged store's loop back to it ends the path.
Result<Chosen> choose_below(db::Connection& conn, std::vector<StoredAttachment> own,
                            const std::optional<std::string>& parent_id, std::string_view own_id,
                            bool sees_pictures, std::size_t most) {
    Chosen out;
    out.own = std::move(own);
    if (!sees_pictures || !parent_id) return out;
    // The question's own pictures take the slots first: with most 4 and one own picture, 3 slots
    // are left for earlier ones. Capping at most keeps the unsigned subtraction below from
    // wrapping.
    const std::size_t own_pictures = std::min(pictures_in(out.own), most);
    if (own_pictures == most) return out;
    const std::size_t slots = most - own_pictures;
    // An earlier question's pictures, none when it was left out of the
    // context or its reply was refused or stopped: such a question's
    // pictures are never sent or counted again. `answer` is the row below
    // it on the path, null for the row the question itself is asked below.
    auto earlier = [](const BranchRow& row, const BranchRow* answer) {
        std::vector<StoredAttachment> pictures;
        if (row.message.role != Role::user || row.withheld) return pictures;
        if (answer && answer->message.role == Role::assistant && ended_unanswered(answer->message.finish))
            return pictures;
        for (auto& a : stored_attachments(row.message.attachments_json))
            if (is_picture(a)) pictures.push_back(std::move(a));
        return pictures;
    };
    // Rows run from the parent upward, so the row below rows[i] on the path is rows[i - 1]; the
    // first has none here.
    auto below = [](const std::vector<BranchRow>& rows, std::size_t i) { return i > 0 ? &rows[i - 1] : nullptr; };
    // The path is read up only until the slots are filled.
    std::size_t seen = 0;
    // The callback sees the list as it grows and returns true to stop, so it counts just
    // rows.back() and keeps the sum in seen.
    auto rows = TRY(MessageStore(conn).read_up(*parent_id, [&](const std::vector<BranchRow>& rows) {
        if (rows.back().message.id == own_id) return true;
        seen += earlier(rows.back(), below(rows, rows.size() - 1)).size();
        return seen >= slots;
    }));
    std::size_t left = slots;
    // The callback only counted, so the same rule is applied again to pick. With 3 slots and two
    // questions of 2 pictures each, the newer gives 2 and the older is cut to its first one.
    for (std::size_t i = 0; i < rows.size() && left > 0; ++i) {
        // The row that stopped the reading may be in the list, so a loop back to the question is
        // cut here as well.
        if (rows[i].message.id == own_id) break;
        auto pictures = earlier(rows[i], below(rows, i));
        if (pictures.empty()) continue;
        if (pictures.size() > left) pictures.resize(left);
        left -= pictures.size();
        out.earlier.emplace_back(rows[i].message.id, std::move(pictures));
    }
    return out;
}

Result<Chosen> choose(db::Connection& conn, std::string_view user_message_id, bool sees_pictures,
                      std::size_t most) {
    auto message = TRY(MessageStore(conn).get(user_message_id));
    return choose_below(conn, stored_attachments(message.attachments_json), message.parent_id, message.id,
                        sees_pictures, most);
}

// The chosen pictures in the request's order, at most `most`.
std::vector<StoredAttachment> pictures_chosen(const Chosen& chosen, std::size_t most) {
    std::vector<StoredAttachment> out;
    for (const auto& a : chosen.own)
        if (is_picture(a) && out.size() < most) out.push_back(a);
    for (const auto& [id, pictures] : chosen.earlier)
        for (const auto& a : pictures)
            if (out.size() < most) out.push_back(a);
    return out;
}

// A count as short as a meter's wait: a busy or silent engine leaves the
// costliest bound in place.
constexpr auto positions_limit = std::chrono::seconds(5);

}  // namespace

std::size_t pictures_in_request(std::uint32_t engine_holds) {
    // An engine_holds of 0 leaves the fixed limit in place; a larger figure than that limit is
    // capped to it.
    return engine_holds > 0 ? std::min<std::size_t>(engine_holds, pictures_per_request) : pictures_per_request;
}

Result<TurnFiles> turn_files(Inner& in, std::string_view user_message_id, bool sees_pictures, std::size_t most) {
    TurnFiles out;
    auto chosen = TRY(run_step<Chosen>(*in.db, [&](db::Connection& conn) {
        return choose(conn, user_message_id, sees_pictures, most);
    }));
    if (!in.attachments) return out;
    Attachments& files = *in.attachments;
    // Adds a picture to both maps at the same position, or to neither when the file cannot be
    // given. leave_out_oldest_picture relies on that pairing when it pops both.
    auto give = [&](const std::string& message_id, const StoredAttachment& picture) -> bool {
        auto part = files.model_picture(picture);
        if (!part) return false;
        out.pictures[message_id].push_back({std::move(part->first), std::move(part->second)});
        out.picture_files[message_id].push_back(picture);
        ++out.picture_count;
        return true;
    };
    const std::string own_id(user_message_id);
    std::size_t own_sent = 0;
    for (const auto& a : chosen.own) {
        if (!is_picture(a)) {
            auto prompt = files.prompt_text(a, sees_pictures);
            out.texts.push_back({prompt.name, std::move(prompt.text), prompt.full_length, false, prompt.cut,
                                 prompt.unreadable});
            continue;
        }
        if (sees_pictures) {
            // own_sent counts pictures really given, so one that fails below uses up no slot. Past
            // the limit a picture gets a note but no text entry.
            if (own_sent == most) {
                out.notes.push_back({a.view.name, FitKind::over_count, static_cast<std::uint8_t>(most)});
                continue;
            }
            if (give(own_id, a)) {
                ++own_sent;
                continue;
            }
        }
        // Too large, refused before or no longer readable, or a model that
        // does not see: the model is told, never handed it.
        FitKind kind = FitKind::left_out;
        auto text = unsent_picture_text(files, a, sees_pictures, kind);
        out.texts.push_back({a.view.name, std::move(text), std::nullopt, true, false, false});
        out.notes.push_back({a.view.name, kind, 0});
    }
    // Walks newest question first and records each given picture in earlier, so the back of that
    // list is the last picture of the oldest question. The count is tested before give, so no
    // further file is asked for once the limit is reached.
    for (const auto& [message_id, pictures] : chosen.earlier)
        for (const auto& picture : pictures)
            if (out.picture_count < most && give(message_id, picture))
                out.earlier.emplace_back(message_id, picture);
    return out;
}

std::string unsent_picture_text(Attachments& files, const StoredAttachment& picture, bool sees_pictures,
                                FitKind& kind) {
    // Set before the early returns, so kind has a value on each path. For a model that sees
    // pictures, whatever is not marked refused is then reported as too large.
    kind = FitKind::left_out;
    if (sees_pictures) return std::string(files.is_refused(picture) ? picture_refused_text : picture_too_large_text);
    if (auto words = files.picture_words(picture)) {
        kind = FitKind::words;
        return fmt::format("{}\n{}", picture_words_heading, *words);
    }
    return files.prompt_text(picture, false).text;
}

std::uint64_t picture_tokens(std::uint32_t engine_said) {
    return engine_said > 0 ? engine_said : unmeasured_picture_tokens;
}

std::vector<std::optional<std::uint64_t>> picture_costs(Attachments* files, const engine::ReadyEngine& ready,
                                                        const std::vector<StoredAttachment>& pictures) {
    const std::uint64_t costliest = picture_tokens(ready.picture_tokens);
    // One entry per picture, in the same order. An empty entry means the picture has no size to go
    // by.
    std::vector<std::optional<std::uint64_t>> out(pictures.size());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    std::vector<std::size_t> sized;  // the places of `sizes` in `pictures`
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        const auto size = files ? files->model_picture_size(pictures[i]) : std::nullopt;
        if (!size) continue;
        // The upper price is entered before the engine is asked, so an engine that is missing,
        // slow or failing still leaves a usable figure.
        out[i] = costliest;
        if (size->first > 0 && size->second > 0) {
            sizes.push_back(*size);
            sized.push_back(i);
        }
    }
    if (sizes.empty() || !ready.endpoint || !ready.vision) return out;
    engine::LlamaClient client(*ready.endpoint);
    client.request_limit = positions_limit;
    const auto counted = client.picture_positions(sizes);
    if (!counted) return out;
    // counted follows sizes, not pictures. If the middle one of three pictures has no size, sized
    // is {0, 2} and the second count belongs to out[2].
    for (std::size_t k = 0; k < sized.size(); ++k) {
        // A picture takes at least one position; none said is no count.
        const std::uint64_t n = (*counted)[k];
        // The engine's own upper figure caps the count: with 1000 said, a count of 1200 becomes
        // 1000. When it said nothing, costliest is an assumed value and must not cut a real count.
        if (n > 0) out[sized[k]] = ready.picture_tokens > 0 ? std::min(n, costliest) : n;
    }
    return out;
}

std::uint64_t turn_reserve(std::uint32_t max_tokens, std::uint64_t picture_window) {
    // The 64-bit operand widens the sum, so a max_tokens near the 32-bit limit does not wrap.
    return max_tokens + picture_window;
}

void price_pictures(Inner& in, const engine::ReadyEngine& ready, TurnFiles& files) {
    files.costliest = picture_tokens(ready.picture_tokens);
    std::vector<StoredAttachment> given;
    for (const auto& [id, pictures] : files.picture_files) given.insert(given.end(), pictures.begin(), pictures.end());
    const auto costs = picture_costs(in.attachments.get(), ready, given);
    // Costs are kept by attachment id, so a file given with two messages has one price. A picture
    // without a price gets no entry and is charged costliest in pictures_window.
    for (std::size_t i = 0; i < given.size(); ++i)
        if (costs[i]) files.cost[given[i].id()] = *costs[i];
}

// Reads picture_files afresh on each call, so after leave_out_oldest_picture the total falls
// without asking the engine again. price_pictures has to set cost and costliest first.
std::uint64_t pictures_window(const TurnFiles& files) {
    std::uint64_t total = 0;
    for (const auto& [id, pictures] : files.picture_files)
        for (const auto& picture : pictures) {
            const auto it = files.cost.find(picture.id());
            total += it != files.cost.end() ? it->second : files.costliest;
        }
    return total;
}

// Makes the same choice as turn_files but asks for no file, so a picture that turn_files later
// cannot give still counts here.
Result<std::vector<StoredAttachment>> turn_pictures(db::Connection& conn, std::string_view user_message_id,
                                                    bool sees_pictures, std::size_t most) {
    if (!sees_pictures) return std::vector<StoredAttachment>{};
    return pictures_chosen(TRY(choose(conn, user_message_id, true, most)), most);
}

Result<std::vector<StoredAttachment>> next_turn_pictures(db::Connection& conn,
                                                         const std::optional<std::string>& parent_id,
                                                         const std::vector<StoredAttachment>& own, bool sees_pictures,
                                                         std::size_t most) {
    if (!sees_pictures) return std::vector<StoredAttachment>{};
    return pictures_chosen(TRY(choose_below(conn, own, parent_id, {}, true, most)), most);
}

// Takes one earlier picture out of earlier and both maps. With earlier as q3/a, q3/b, q1/c, c goes
// first, then b, then a. The question's own pictures are not touched, and false tells the caller
// that nothing more can be dropped.
bool leave_out_oldest_picture(TurnFiles& files) {
    if (files.earlier.empty()) return false;
    const std::string message_id = std::move(files.earlier.back().first);
    files.gave_way.push_back(files.earlier.back().second.view.name);
    files.earlier.pop_back();
    // A question's pictures were given in order, so its last one is the last of its list.
    auto parts = files.pictures.find(message_id);
    auto sources = files.picture_files.find(message_id);
    if (parts != files.pictures.end() && !parts->second.empty()) parts->second.pop_back();
    if (sources != files.picture_files.end() && !sources->second.empty()) sources->second.pop_back();
    if (parts != files.pictures.end() && parts->second.empty()) files.pictures.erase(parts);
    if (sources != files.picture_files.end() && sources->second.empty()) files.picture_files.erase(sources);
    --files.picture_count;
    return true;
}

void attach_pictures(providers::ChatRequest& request, const std::vector<std::string>& included_ids,
                     TurnFiles& files) {
    if (files.pictures.empty() || included_ids.size() > request.messages.size()) return;
    // included_ids stand for the last messages of the request: with 5 messages and 3 ids,
    // included_ids[0] belongs to messages[2]. The size test above keeps this subtraction from
    // wrapping.
    const std::size_t first = request.messages.size() - included_ids.size();
    for (std::size_t i = 0; i < included_ids.size(); ++i) {
        auto& message = request.messages[first + i];
        if (message.role != providers::Role::user) continue;
        if (auto it = files.pictures.find(included_ids[i]); it != files.pictures.end()) {
            // The parts are moved out, so this works once per TurnFiles. Their sources go into
            // sent in the same order, which is how an engine's picture number finds its file.
            message.image_parts = std::move(it->second);
            const auto& sources = files.picture_files[included_ids[i]];
            files.sent.insert(files.sent.end(), sources.begin(), sources.end());
        }
    }
}

namespace {

// The result points into body, which the caller owns and must keep alive while using it. It is
// null for anything but an HTTP 400 whose body is an object with another object under "error".
const json::Value* picture_turn_refusal(const providers::ProviderError& error, json::Value& body) {
    using PE = providers::ProviderError;
    if (!error.is<PE::Http>() || error.as<PE::Http>().status != 400) return nullptr;
    auto parsed = json::parse(error.as<PE::Http>().body);
    if (!parsed || !parsed->is_object()) return nullptr;
    body = std::move(*parsed);
    const auto inner = body.find("error");
    return inner != body.end() && inner->is_object() ? &*inner : nullptr;
}

// The refusal's inner object when the engine refused the request with an
// error of this type, else null.
const json::Value* refusal_of_type(const providers::ProviderError& error, json::Value& body, std::string_view kind) {
    const auto* inner = picture_turn_refusal(error, body);
    if (!inner) return nullptr;
    const auto type = inner->find("type");
    const bool is = type != inner->end() && type->is_string() && type->get<std::string>() == kind;
    return is ? inner : nullptr;
}

// The refusal's inner object when the engine refused the request as larger
// than its context, else null.
const json::Value* too_long_refusal(const providers::ProviderError& error, json::Value& body) {
    return refusal_of_type(error, body, "exceed_context_size_error");
}

}  // namespace

bool refused_as_too_long(const providers::ProviderError& error) {
    json::Value body;
    return too_long_refusal(error, body) != nullptr;
}

std::optional<std::uint64_t> least_tokens_past_window(const providers::ProviderError& error) {
    json::Value body;
    const auto* inner = too_long_refusal(error, body);
    if (!inner) return std::nullopt;
    const auto window = inner->find("n_ctx");
    // Without a usable n_ctx there is no bound at all, even if least_tokens is given.
    if (window == inner->end() || !window->is_number_unsigned()) return std::nullopt;
    // More than the window; more still when the text's bytes say so.
    std::uint64_t least = window->get<std::uint64_t>() + 1;
    // With n_ctx 4096 the bound starts at 4097; a least_tokens of 9000 raises it to 9000, while
    // 3000 changes nothing.
    if (const auto bytes_say = inner->find("least_tokens"); bytes_say != inner->end() && bytes_say->is_number_unsigned())
        least = std::max(least, bytes_say->get<std::uint64_t>());
    return least;
}

bool refused_for_picture_memory(const providers::ProviderError& error) {
    json::Value body;
    return refusal_of_type(error, body, pictures_memory_error) != nullptr;
}

bool refused_as_late(const providers::ProviderError& error) {
    using PE = providers::ProviderError;
    // The body is parsed here because this refusal comes with status 408, and picture_turn_refusal
    // accepts 400 alone.
    if (!error.is<PE::Http>() || error.as<PE::Http>().status != 408) return false;
    const auto body = json::parse(error.as<PE::Http>().body);
    if (!body || !body->is_object()) return false;
    const auto inner = body->find("error");
    if (inner == body->end() || !inner->is_object()) return false;
    const auto type = inner->find("type");
    return type != inner->end() && type->is_string() && type->get<std::string>() == pictures_timeout_error;
}

bool refused_for_pictures(const providers::ProviderError& error) {
    return refused_as_too_long(error) || refused_for_picture_memory(error);
}

std::optional<CoreError> length_refusal(const providers::ProviderError& error) {
    json::Value body;
    const auto* inner = too_long_refusal(error, body);
    if (!inner) return std::nullopt;
    // A missing field, or one that is not an unsigned number, reads as 0, which the code below
    // takes as not given.
    auto count = [&](std::string_view name) -> std::uint64_t {
        const auto value = inner->find(std::string(name));
        return value != inner->end() && value->is_number_unsigned() ? value->get<std::uint64_t>() : 0;
    };
    std::uint64_t needed = count("n_prompt_tokens"), window = count("n_ctx");
    // An engine that gives no fields says them in its message:
    // "… (33045 prompt tokens, 4096 in the context)".
    const auto message = inner->find("message");
    // One missing figure is enough to turn to the message, and both are then read from there.
    if ((needed == 0 || window == 0) && message != inner->end() && message->is_string()) {
        static const std::regex said(R"((\d+) prompt tokens, (\d+) in the context)");
        const auto text = message->get<std::string>();
        if (std::smatch m; std::regex_search(text, m, said)) {
            // from_chars: a number past 64 bits leaves the count 0, never throws.
            const auto a = m[1].str(), b = m[2].str();
            std::from_chars(a.data(), a.data() + a.size(), needed);
            std::from_chars(b.data(), b.data() + b.size(), window);
        }
    }
    // A too-long refusal gives this error even when both figures stayed 0.
    return CoreError(errors::ContextTooSmall{needed, window});
}

std::vector<std::string> leave_out_earlier_pictures(providers::ChatRequest& request, TurnFiles& files) {
    std::vector<std::string> names;
    if (files.earlier.empty()) return names;
    auto own = std::find_if(request.messages.rbegin(), request.messages.rend(),
                            [](const providers::ChatMessage& m) { return m.role == providers::Role::user; });
    // This many entries at the end of sent survive: with 5 sent and 2 own, the first 3 are erased.
    // Without a user message it is 0 and sent is emptied.
    const std::size_t own_count = own == request.messages.rend() ? 0 : own->image_parts.size();
    for (auto it = request.messages.rbegin(); it != request.messages.rend(); ++it)
        if (it != own) it->image_parts.clear();
    // The request's pictures are in its order, so the question's own come last.
    files.sent.erase(files.sent.begin(), files.sent.end() - static_cast<std::ptrdiff_t>(std::min(own_count, files.sent.size())));
    // `earlier` holds the newest question's pictures first: named oldest
    // question first, each question's in its own order.
    for (auto end = files.earlier.end(); end != files.earlier.begin();) {
        // Finds the run of entries with one message id, working from the back. For q3/a, q3/b,
        // q1/c the runs are c, then a and b, so the names come out as c, a, b.
        auto start = end;
        while (start != files.earlier.begin() && std::prev(start)->first == std::prev(end)->first) --start;
        for (auto it = start; it != end; ++it) names.push_back(it->second.view.name);
        end = start;
    }
    files.gave_way.insert(files.gave_way.end(), names.begin(), names.end());
    files.earlier.clear();
    files.picture_count = files.sent.size();
    return names;
}

std::optional<StoredAttachment> refused_picture(const providers::ProviderError& error, const TurnFiles& files) {
    json::Value body;
    const auto* inner = picture_turn_refusal(error, body);
    if (!inner) return std::nullopt;
    const auto place = inner->find("picture");
    if (place == inner->end() || !place->is_number_unsigned()) return std::nullopt;
    const auto n = place->get<std::uint64_t>();
    // The number counts from 1, so picture 2 is sent[1]; 0 or a number past the list names none.
    if (n == 0 || n > files.sent.size()) return std::nullopt;
    return files.sent[n - 1];
}

}  // namespace tolvar::chat::service
