#include "chat/promise.h"

#include <array>
#include <mutex>

#include "chat/capture.h"
#include "chat/service/one_shot.h"
#include "chat/service/service.h"
#include "ledger/shared.h"
#include "utf8.h"

namespace tolvar::chat::promise {
namespace {

#if TOLVAR_TEST_HOOKS
std::mutex calls_mutex;
std::vector<CommitmentCall> calls;
#endif

using PartRun = std::vector<std::string_view>;

const std::array<PartRun, 16>& promise_patterns() {
    static const std::array<PartRun, 16> table{{
        {"i", "ll"}, {"i", "will"}, {"we", "ll"}, {"we", "will"}, {"i", "promise"}, {"i", "promised"},
        {"i", "am", "going", "to"}, {"im", "going", "to"}, {"i", "m", "going", "to"}, {"i", "have", "to"},
        {"i", "need", "to"}, {"i", "must"}, {"i", "ve", "got", "to"}, {"ive", "got", "to"},
        {"i", "have", "got", "to"}, {"remind", "me", "to"},
    }};
    return table;
}

const std::array<PartRun, 3>& promise_markers() {
    static const std::array<PartRun, 3> table{{{"i", "promise"}, {"i", "promised"}, {"remind", "me", "to"}}};
    return table;
}

constexpr auto doubt_words = std::to_array<std::string_view>({"not", "never", "maybe", "probably"});

constexpr auto time_words = std::to_array<std::string_view>({
    "today", "tonight", "tomorrow", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday",
    "week", "weekend", "month", "morning", "afternoon", "evening", "by", "before", "until", "next", "end",
    "january", "february", "march", "april", "may", "june", "july", "august", "september", "october", "november",
    "december", "jan", "feb", "mar", "apr", "jun", "jul", "aug", "sep", "sept", "oct", "nov", "dec",
});

std::vector<std::string> promise_parts(std::span<const std::string> words) {
    std::vector<std::string> out;
    for (const auto& word : words) {
        const auto at = word.find('\'');
        if (at == std::string::npos) {
            out.push_back(word);
            continue;
        }
        out.push_back(word.substr(0, at));
        out.push_back(word.substr(at + 1));
    }
    return out;
}

// Where the pattern first occurs as consecutive parts.
std::optional<std::size_t> first_occurrence(const std::vector<std::string>& parts, const PartRun& pattern) {
    if (parts.size() < pattern.size()) return std::nullopt;
    for (std::size_t i = 0; i + pattern.size() <= parts.size(); ++i)
        if (std::equal(pattern.begin(), pattern.end(), parts.begin() + std::ptrdiff_t(i))) return i;
    return std::nullopt;
}

bool doubted_at(const std::vector<std::string>& parts, std::size_t at, std::size_t length) {
    const std::size_t from = at >= 2 ? at - 2 : 0;
    const std::size_t to = std::min(parts.size(), at + length + 2);
    for (std::size_t i = from; i < to; ++i)
        if ((i < at || i >= at + length) && capture::among(doubt_words, parts[i])) return true;
    return false;
}

bool has_promise_pattern(const std::vector<std::string>& parts) {
    for (const auto& pattern : promise_patterns())
        if (auto at = first_occurrence(parts, pattern); at && !doubted_at(parts, *at, pattern.size())) return true;
    return false;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_promise(std::string_view sentence) {
    const auto all = capture::words(sentence);
    const auto words = capture::skip_leading_fillers(all);
    if (words.empty()) return false;
    const auto kept = utf8::trim(sentence);
    if (kept.ends_with("?") || kept.ends_with("\u061F")) return false;
    if (words.front() == "if" || capture::among(capture::QUESTION_WORDS, words.front())) return false;
    const auto parts = promise_parts(words);
    if (!has_promise_pattern(parts)) return false;
    for (const auto& marker : promise_markers())
        if (first_occurrence(parts, marker)) return true;
    for (const auto& part : parts)
        if (capture::among(time_words, part)) return true;
    return has_date(sentence);
}

std::string answer_member(const json::Value& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return std::string(utf8::trim(it->get_ref<const std::string&>()));
}

}  // namespace

std::vector<std::string> promise_sentences(std::string_view message) {
    std::vector<std::string> out;
    for (auto sentence : capture::sentences(message)) {
        if (out.size() == max_promises) break;
        if (is_promise(sentence)) out.emplace_back(utf8::trim(sentence));
    }
    return out;
}

bool has_date(std::string_view text) {
    for (std::size_t at = 0; at + 10 <= text.size(); ++at) {
        const auto d = text.substr(at, 10);
        bool shape = d[4] == '-' && d[7] == '-';
        for (std::size_t i = 0; shape && i < 10; ++i)
            if (i != 4 && i != 7) shape = is_ascii_digit(d[i]);
        if (!shape) continue;
        if (at > 0 && is_ascii_alnum(text[at - 1])) continue;
        if (at + 10 < text.size() && is_ascii_alnum(text[at + 10])) continue;
        auto number = [&](std::size_t from, std::size_t n) {
            int v = 0;
            for (std::size_t i = from; i < from + n; ++i) v = v * 10 + (d[i] - '0');
            return v;
        };
        const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
        if (year >= 1900 && year <= 2999 && month >= 1 && month <= 12 && day >= 1 && day <= 31) return true;
    }
    return false;
}

ProposedCommitment read_answer(std::string_view answer, std::string_view sentence) {
    json::Value fields = json::Value::object();
    const auto open = answer.find('{');
    const auto close = answer.rfind('}');
    if (open != std::string_view::npos && close != std::string_view::npos && close > open)
        if (auto parsed = json::parse(answer.substr(open, close - open + 1)); parsed && parsed->is_object())
            fields = std::move(*parsed);
    ProposedCommitment out{answer_member(fields, "what"), answer_member(fields, "to_whom"), answer_member(fields, "due_date")};
    if (out.what.empty()) {
        std::string_view what = utf8::trim(sentence);
        while (!what.empty() && (what.back() == '.' || what.back() == '!')) what.remove_suffix(1);
        out.what = std::string(utf8::trim(what));
    }
    if (!ledger::check_due_date(out.due_date)) out.due_date.clear();
    return out;
}

std::string system_text(std::string_view today) {
    return "Read the promise in the sentence and answer with JSON {\"what\",\"to_whom\",\"due_date\"}. what: the "
           "thing promised, short, starting with a verb. to_whom: who it was promised to; \"me\" when it is a "
           "reminder to themselves. due_date: YYYY-MM-DD worked out from today, " +
           std::string(today) + "; empty when no day is said. Use only words from the sentence.";
}

json::Value answer_schema() {
    json::Value string = {{"type", "string"}};
    json::Value out = json::Value::object();
    out["type"] = "object";
    out["properties"] = {{"what", string}, {"to_whom", string}, {"due_date", string}};
    out["required"] = {"what", "to_whom", "due_date"};
    out["additionalProperties"] = false;
    return out;
}

Result<std::vector<CommitmentSuggestionView>> propose_commitments(service::Inner& in, std::string_view message_id,
                                                                  std::string_view text,
                                                                  const service::StopToken& token) {
    using Views = std::vector<CommitmentSuggestionView>;
    if (service::is_stopped(token)) return Views{};
#if TOLVAR_TEST_HOOKS
    {
        std::lock_guard lock(calls_mutex);
        calls.push_back({std::string(message_id), std::string(text)});
    }
#endif
    const auto sentences = promise_sentences(text);
    if (sentences.empty() || !in.engine) return Views{};
    auto ready = in.engine->peek();
    if (!ready) return Views{};
    // SQLite's localtime follows TZ, so the date is the person's own day.
    auto today = TRY(service::run_step<std::optional<std::string>>(*in.db, [](db::Connection& conn) -> Result<std::optional<std::string>> {
        return TRY(conn.query_value<std::string>("SELECT date('now','localtime')"));
    }));
    if (!today) return std::unexpected(CoreError::storage("the local date query returned no row"));
    auto shot = TRY(service::OneShot::on_local(in, ready->model, answer_schema(), answer_limit, token));
    const auto system = system_text(*today);
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        if (service::is_stopped(token)) break;
        auto answer = shot.complete(system, "\nSentence:\n" + sentences[i]);
        if (service::is_stopped(token)) break;
        const auto fields = read_answer(answer ? std::string_view(*answer) : std::string_view{}, sentences[i]);
        TRY(service::run_step<std::monostate>(*in.db, [&](db::Connection& conn) -> Result<std::monostate> {
            TRY(commitment_suggestions::propose(conn, message_id, std::int32_t(i), sentences[i], fields));
            return std::monostate{};
        }));
    }
    return service::run_step<Views>(*in.db, [&](db::Connection& conn) {
        return commitment_suggestions::pending_for_message(conn, message_id);
    });
}

std::vector<CommitmentCall> recorded_calls() {
#if TOLVAR_TEST_HOOKS
    std::lock_guard lock(calls_mutex);
    return calls;
#else
    return {};
#endif
}

}  // namespace tolvar::chat::promise
