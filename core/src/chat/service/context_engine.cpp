#include "chat/service/context_engine.h"

#include <fmt/format.h>

#include "chat/service/turn_files.h"
#include "models/thinking.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::chat::service {

std::uint64_t estimate_tokens(std::string_view text) { return (utf8::char_count(text) + 3) / 4; }

std::optional<TokenCount> EngineTokenizer::engine_count(std::string_view text) const {
    if (!engine_) return std::nullopt;
    auto tokens = engine_->tokenize(text);
    if (tokens) return TokenCount{tokens->size(), false};
    if (auto least = least_tokens_past_window(tokens.error())) return TokenCount{*least, true};
    return std::nullopt;
}

TokenCount EngineTokenizer::measure(std::string_view text) const {
    return engine_count(text).value_or(TokenCount{estimate_tokens(text), false});
}

std::uint64_t EngineTokenizer::count(std::string_view text) const { return measure(text).tokens; }

std::string CachedEngineTokenizer::key(std::string_view model_id, std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    std::string out(model_id);
    out.push_back('\0');
    out += fmt::format("{:x}", hash);
    out.push_back('\0');
    out += std::to_string(text.size());
    return out;
}

std::uint64_t CachedEngineTokenizer::count(std::string_view text) const { return measure(text).tokens; }

TokenCount CachedEngineTokenizer::measure(std::string_view text) const {
    if (!engine_.has_engine()) return {estimate_tokens(text), false};
    auto k = key(model_id_, text);
    {
        std::lock_guard lock(cache_.mutex);
        if (auto it = cache_.counts.find(k); it != cache_.counts.end()) return it->second;
    }
    auto counted = engine_.engine_count(text);  // no lock while the engine works
    if (!counted) return {estimate_tokens(text), false};
    std::lock_guard lock(cache_.mutex);
    if (cache_.counts.size() >= token_cache_limit) cache_.counts.clear();
    cache_.counts[k] = *counted;
    return *counted;
}

namespace {

// The longest start of a line that fits room alone, ending in "…", by
// halving on characters; empty when not even the mark fits.
std::string start_within(std::string_view line, const Tokenizer& tokenizer, std::uint64_t room) {
    std::size_t lo = 0, hi = utf8::char_count(line);
    std::string best;
    while (lo < hi) {
        const std::size_t mid = (lo + hi + 1) / 2;
        std::string candidate = std::string(text::grapheme_prefix(line, mid)) + "\u2026";
        if (tokenizer.count(candidate) <= room) {
            best = std::move(candidate);
            lo = mid;
        } else {
            hi = mid - 1;
        }
    }
    return best;
}

}  // namespace

std::vector<std::string> parts_within(std::span<const std::string> lines, const Tokenizer& tokenizer,
                                      std::uint64_t room) {
    std::vector<std::string> parts;
    std::string part;
    auto fits = [&](std::string_view text) { return tokenizer.count(text) <= room; };
    for (const auto& whole : lines) {
        std::string line = fits(whole) ? whole : start_within(whole, tokenizer, room);
        if (line.empty()) continue;
        if (!part.empty()) {
            // The joined part is counted as it is sent: a count of the
            // pieces could miss what the joins add.
            std::string joined = part + "\n" + line;
            if (fits(joined)) {
                part = std::move(joined);
                continue;
            }
            parts.push_back(std::move(part));
        }
        part = std::move(line);
    }
    if (!part.empty()) parts.push_back(std::move(part));
    return parts;
}

std::string newest_within(std::span<const std::string> lines, const Tokenizer& tokenizer, std::uint64_t room) {
    std::string out;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it == lines.rbegin()) {
            // The newest cut to its start leaves no room for older lines.
            if (tokenizer.count(*it) <= room) {
                out = *it;
                continue;
            }
            out = start_within(*it, tokenizer, room);
            break;
        }
        std::string joined = *it + "\n" + out;
        if (tokenizer.count(joined) > room) break;
        out = std::move(joined);
    }
    return out;
}

std::string with_summary_so_far(const std::optional<std::string>& summary, std::string_view part) {
    if (!summary) return std::string(part);
    return fmt::format("Summary so far:\n{}\n\n{}", *summary, part);
}

Result<std::string> summarise_in_parts(std::span<const std::string> lines, const std::optional<std::string>& previous,
                                       const Tokenizer& tokenizer, std::uint64_t window, std::uint64_t fixed,
                                       const AskPart& ask) {
    const std::uint64_t heading = tokenizer.count(with_summary_so_far(std::string(), ""));
    const std::uint64_t first = previous ? tokenizer.count(with_summary_so_far(previous, "")) : 0;
    auto room_after = [&](std::uint64_t taken) { return fixed + taken >= window ? 0 : window - fixed - taken; };
    // What fits one request beside the summary so far is asked in one.
    if (!lines.empty()) {
        std::string whole = lines.front();
        for (std::size_t i = 1; i < lines.size(); ++i) whole += "\n" + lines[i];
        if (tokenizer.count(whole) <= room_after(first)) return ask(previous, std::move(whole));
    }
    const std::uint64_t room = room_after(std::max(first, heading + summary_answer_tokens));
    if (room < summary_least_room)
        return std::unexpected(CoreError(errors::SummaryFailed{"the model's window is too small to summarise this chat", "window_too_small"}));
    auto parts = parts_within(lines, tokenizer, room);
    if (parts.empty()) return std::unexpected(CoreError(errors::SummaryFailed{"there is nothing to summarise", "nothing"}));
    // Past the limit the oldest parts are cut: the newest say most of where the chat is.
    std::optional<std::string> so_far = previous;
    if (parts.size() > summary_parts_limit) {
        parts.erase(parts.begin(), parts.end() - static_cast<std::ptrdiff_t>(summary_parts_limit));
        so_far.reset();
    }
    for (auto& part : parts) so_far = TRY(ask(so_far, std::move(part)));
    return std::move(*so_far);
}

Result<std::string> ProviderSummarizer::ask(std::string user) {
    providers::ChatRequest request;
    request.model = model_id_;
    request.messages.push_back(providers::ChatMessage::make(providers::Role::system, std::string(summary_instruction)));
    request.messages.push_back(providers::ChatMessage::make(providers::Role::user, std::move(user)));
    request.temperature = 0.2f;
    request.max_tokens = summary_answer_tokens;
    models::thinking::apply_off(model_id_, request.messages);
    if (before_request_) before_request_();
    providers::CollectingSink sink;
    auto outcome = stream_(std::move(request), sink, stop_);
    if (!outcome) {
        // The engine's words are for the log; the reply says what to do.
        log_line(fmt::format("the rolling summary was not written: {}", outcome.error().message()));
        return std::unexpected(CoreError(errors::SummaryFailed{"the model could not write the summary", "not_written"}));
    }
    auto text = utf8::trim(outcome->text);
    if (text.empty()) return std::unexpected(CoreError(errors::SummaryFailed{"the model returned an empty summary", "empty"}));
    return std::string(text);
}

Result<std::string> ProviderSummarizer::summarise(const std::optional<std::string>& previous,
                                                  std::span<const Message> turns) {
    std::vector<std::string> lines;
    lines.reserve(turns.size());
    for (const auto& t : turns) lines.push_back(std::string(role_text(t.role)) + ": " + t.content);
    const std::uint64_t fixed = tokenizer_.count(summary_instruction) + summary_answer_tokens +
                                summary_template_tokens + tokenizer_.count("New messages:\n");
    return summarise_in_parts(lines, previous, tokenizer_, window_, fixed,
                              [&](const std::optional<std::string>& so_far, std::string part) {
                                  return ask(with_summary_so_far(so_far, "New messages:\n" + part + "\n"));
                              });
}

}  // namespace tolvar::chat::service
