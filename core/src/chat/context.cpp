#include "chat/context.h"

#include <algorithm>

#include <fmt/format.h>

#include "chat/attachments.h"
#include "chat/message_store.h"
#include "chat/thread_store.h"
#include "tools/untrusted.h"
#include "utf8.h"

namespace tolvar::chat {

namespace {

constexpr std::string_view cut_note = " (only the start, the rest did not fit)";
constexpr std::string_view unreadable_body =
    "The text of this file could not be read, so none of it was sent. Say so if asked about it.";
constexpr std::string_view nothing_fit_body = "None of its text fit, so none was sent. Say so if asked.";

bool blank(std::string_view text) { return utf8::trim(text).empty(); }

std::string_view trim_end(std::string_view text) {
    auto trimmed = utf8::trim(text);
    if (trimmed.empty()) return {};
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

std::string block(std::string_view kind, std::string_view name, std::string_view note, std::string_view body) {
    return fmt::format("--- Attached {}: {}{} ---\n{}\n--- End of {} ---", kind, name, note, body, name);
}

std::optional<AttachmentFit> fit_record(const ContextAttachment& a, std::uint64_t kept, std::uint64_t length) {
    const std::uint64_t whole = std::max(a.full_len.value_or(length), length);
    std::optional<FitKind> kind;
    if (kept < length) kind = a.unreadable ? FitKind::unreadable : kept > 0 ? FitKind::cut : FitKind::none;
    else if (a.unreadable) kind = FitKind::unreadable;
    else if (whole > 0 && kept == 0) kind = FitKind::none;
    else if (a.was_cut) kind = FitKind::cut;
    if (!kind) return std::nullopt;
    std::uint8_t percent = 0;
    if (whole > 0 && kept > 0)
        percent = kept * 100 < whole ? 1 : static_cast<std::uint8_t>(std::min<std::uint64_t>(kept * 100 / whole, 99));
    return AttachmentFit{a.name, *kind, percent};
}

}  // namespace

bool leaves_room_for_question(std::uint64_t fixed_tokens, std::uint64_t limit) {
    // A window the reply's and pictures' reserve takes whole is not the
    // fixed part's doing; a tiny window asks for less room.
    if (limit == 0) return true;
    return fixed_tokens + std::min<std::uint64_t>(short_question_tokens, limit / 8) <= limit;
}

std::uint64_t most_that_fits(std::uint64_t length, const std::function<bool(std::uint64_t)>& fits) {
    std::uint64_t lo = 0, hi = length;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo + 1) / 2;
        if (fits(mid))
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

Result<std::string> NoCloudSummary::summarise(const std::optional<std::string>&, std::span<const Message>) {
    return std::unexpected(CoreError(errors::SummaryFailed{
        "this conversation is too long for a cloud chat. Start a new chat, or continue on this device"}));
}

Result<BuiltContext> ContextBuilder::build(const ContextInput& input, std::vector<Message> history,
                                           const std::optional<std::pair<std::string, std::string>>& stored,
                                           Summarizer& summarizer) const {
    const std::uint64_t limit = budget();
    std::uint64_t remaining = limit * 50 / 100;
    auto cost = [&](std::string_view text) { return tokenizer_.count(text) + overhead_; };
    BuiltContext out;

    if (input.preface && !blank(*input.preface) && !history.empty())
        history.back().content = fmt::format("{}\n\n{}", *input.preface, history.back().content);

    std::size_t start = 0;
    std::optional<std::string> summary;
    if (stored) {
        for (std::size_t i = 0; i < history.size(); ++i)
            if (history[i].id == stored->second) {
                start = i + 1;
                summary = stored->first;
                out.summary_through_id = stored->second;
                break;
            }
    }

    std::vector<std::string> blocks;
    const std::size_t n = input.attachments.size();
    for (std::size_t i = 0; i < n; ++i) {
        const ContextAttachment& a = input.attachments[i];
        const std::uint64_t share = remaining / (n - i);
        const std::string_view kind = a.is_image ? "image" : "file";
        const std::string_view text = trim_end(a.text);
        const std::uint64_t length = a.unreadable ? 0 : text.size();
        std::string chosen = block(kind, a.name, a.was_cut ? cut_note : "", a.unreadable ? unreadable_body : text);
        std::uint64_t kept = length;
        if (cost(chosen) > share) {
            auto cut_block = [&](std::uint64_t n) {
                const std::string_view piece = cut_text(text, n);
                const std::string_view body = a.unreadable ? unreadable_body
                                              : blank(piece) ? nothing_fit_body
                                                             : trim_end(piece);
                return block(kind, a.name, cut_note, body);
            };
            const std::uint64_t most =
                most_that_fits(length, [&](std::uint64_t n) { return cost(cut_block(n)) <= share; });
            kept = cut_text(text, most).size();
            chosen = cut_block(most);
        }
        if (!a.is_image)
            if (auto fit = fit_record(a, kept, length)) out.fits.push_back(std::move(*fit));
        const std::uint64_t spent = cost(chosen);
        remaining = spent >= remaining ? 0 : remaining - spent;
        blocks.push_back(std::move(chosen));
    }

    std::uint64_t system_cost = 0;
    auto add_system = [&](const std::string& content) {
        if (blank(content)) return;
        system_cost += cost(content);
        out.messages.push_back({Role::system, content});
    };
    if (input.system_prompt) add_system(*input.system_prompt);
    const std::uint64_t fixed_cost = system_cost;
    for (const auto& b : blocks) add_system(b);

    std::vector<std::uint64_t> costs;
    costs.reserve(history.size());
    for (const auto& m : history) costs.push_back(cost(m.content));
    const std::size_t count = history.size();
    if (count && system_cost + costs.back() > limit) {
        // Blamed on the question only when a short one would have fitted: a
        // shorter question or a summary cannot help when the fixed part is the cause.
        if (!leaves_room_for_question(fixed_cost, limit))
            return std::unexpected(CoreError(errors::InstructionsTooLong{fixed_cost, limit}));
        return std::unexpected(CoreError(errors::ContextTooSmall{system_cost + costs.back(), limit}));
    }

    auto summary_cost = [&] {
        return summary ? cost(fmt::format("{}{}", summary_heading, *summary)) : std::uint64_t{0};
    };
    std::uint64_t summary_tokens = summary_cost();
    std::uint64_t need = 0;
    for (int passes = 0;; ++passes) {
        std::uint64_t rest = 0;
        for (std::size_t i = start; i < count; ++i) rest += costs[i];
        need = summary_tokens + system_cost + rest;
        if (start + 1 >= count || need <= limit) break;
        if (passes == 4) return std::unexpected(CoreError(errors::ContextTooSmall{need, limit}));
        const std::size_t d = count - start;
        const std::uint64_t room = limit > summary_tokens + system_cost ? limit - (summary_tokens + system_cost) : 0;
        std::size_t fold = 0;
        if (rest > room) {
            fold = d - 1;
            std::uint64_t tail = rest;
            for (std::size_t k = 1; k < d; ++k) {
                tail -= costs[start + k - 1];
                if (tail <= room) {
                    fold = k;
                    break;
                }
            }
        }
        for (std::size_t j = start + fold; j + 2 <= start + d; ++j)
            if (history[j].role == Role::user) {
                fold = j - start;
                break;
            }
        auto made = TRY(summarizer.summarise(summary, std::span<const Message>(history).subspan(start, fold)));
        if (blank(made)) return std::unexpected(CoreError(errors::SummaryFailed{"the summary came back empty"}));
        summary = std::move(made);
        out.summary_through_id = history[start + fold - 1].id;
        start += fold;
        out.summary_changed = true;
        summary_tokens = summary_cost();
    }
    if (need > limit) return std::unexpected(CoreError(errors::ContextTooSmall{need, limit}));

    if (summary) out.messages.push_back({Role::system, fmt::format("{}{}", summary_heading, *summary)});
    out.tokens = system_cost + summary_tokens;
    for (std::size_t i = start; i < count; ++i) {
        out.messages.push_back({history[i].role, history[i].content});
        out.included_ids.push_back(history[i].id);
        out.tokens += costs[i];
    }
    out.summary = std::move(summary);
    if (!out.summary) out.summary_through_id.reset();
    out.folded = start;
    return out;
}

bool ended_unanswered(const std::optional<std::string>& finish) {
    return finish && (*finish == "error" || *finish == "cancelled");
}

WithheldSplit drop_withheld(std::vector<Message> path, const std::function<bool(std::size_t)>& withheld,
                            const std::function<bool(std::size_t)>& parent_withheld) {
    WithheldSplit out;
    // A question goes with its answer: the answer is the next message on the path.
    auto unanswered_turn = [&](std::size_t i) {
        const Message& m = path[i];
        if (m.role == Role::user)
            return i + 1 < path.size() && path[i + 1].role == Role::assistant && ended_unanswered(path[i + 1].finish);
        return m.role == Role::assistant && i > 0 && path[i - 1].role == Role::user && ended_unanswered(m.finish);
    };
    for (std::size_t i = 0; i < path.size(); ++i) {
        Message& m = path[i];
        const bool last = i + 1 == path.size();
        if (unanswered_turn(i) ||
            (!last && (withheld(i) || (m.role == Role::assistant && m.parent_id && parent_withheld(i))))) {
            out.dropped.push_back(m.id);
            continue;
        }
        out.kept.push_back(std::move(m));
    }
    return out;
}

Result<WithheldSplit> shown_branch(db::Connection& conn, std::string_view thread_id) {
    auto leaf = TRY(ThreadStore(conn).get(thread_id)).active_leaf_id;
    if (!leaf) return WithheldSplit{};
    auto rows = TRY(MessageStore(conn).read_up(*leaf, [](const std::vector<BranchRow>&) { return false; }));
    std::vector<Message> path;
    std::vector<bool> marks;
    path.reserve(rows.size());
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        marks.push_back(it->withheld);
        path.push_back(std::move(it->message));
    }
    return drop_withheld(
        std::move(path), [&](std::size_t i) { return bool(marks[i]); },
        [&](std::size_t i) { return i > 0 && marks[i - 1]; });
}

Result<BuiltContext> ContextBuilder::build_for_thread(db::ChatDb& db, std::string_view thread_id,
                                                      std::string_view leaf_id, const ContextInput& input,
                                                      Summarizer& summarizer) const {
    struct Read {
        Thread thread;
        std::vector<BranchRow> rows;  // newest first
        bool stopped_early = false;
    };
    auto read = TRY(db.with_conn([&](db::Connection& conn) -> Result<Read> {
        Read r;
        r.thread = TRY(ThreadStore(conn).get(thread_id));
        std::optional<std::string> through;
        if (r.thread.summary && r.thread.summary_through_id) through = r.thread.summary_through_id;
        // Nothing above the stored summary's message is sent, so the read
        // ends there: one row further, whose mark says whether that message
        // is itself left out (then the summary does not count and the whole
        // branch is read).
        r.rows = TRY(MessageStore(conn).read_up(leaf_id, [&](const std::vector<BranchRow>& rows) {
            if (!through || rows.size() < 2) return false;
            const BranchRow& below = rows[rows.size() - 2];
            if (below.message.id != *through) return false;
            const bool newest = rows.size() == 2;
            const bool left_out =
                !newest && (below.withheld || (below.message.role == Role::assistant && rows.back().withheld));
            r.stopped_early = !left_out;
            return r.stopped_early;
        }));
        return r;
    }));
    if (read.rows.front().message.thread_id != thread_id)
        return std::unexpected(CoreError(errors::UnknownMessage{std::string(leaf_id)}));
    // Oldest first. The row read above the summary's message only lent its
    // mark: that message is kept, so its parent's mark is not asked again.
    if (read.stopped_early) read.rows.pop_back();
    std::vector<Message> path;
    std::vector<bool> marks;
    path.reserve(read.rows.size());
    for (auto it = read.rows.rbegin(); it != read.rows.rend(); ++it) {
        marks.push_back(it->withheld);
        path.push_back(std::move(it->message));
    }
    auto split = drop_withheld(
        std::move(path), [&](std::size_t i) { return bool(marks[i]); },
        [&](std::size_t i) { return i > 0 && marks[i - 1]; });

    std::optional<std::pair<std::string, std::string>> stored;
    if (read.thread.summary && read.thread.summary_through_id)
        stored = std::pair{*read.thread.summary, *read.thread.summary_through_id};

    auto built = TRY(build(input, std::move(split.kept), stored, summarizer));
    built.withheld_ids = std::move(split.dropped);
    if (built.summary_changed) {
        TRY(db.with_conn_mut([&](db::Connection& conn) -> Result<> {
            return ThreadStore(conn).set_summary(thread_id, std::pair{*built.summary, *built.summary_through_id});
        }));
    }
    return built;
}

std::vector<std::string> page_blocks(const std::vector<PageSource>& pages) {
    std::vector<std::string> out;
    out.reserve(pages.size());
    for (const auto& page : pages)
        out.push_back(tools::untrusted::for_model("page", fmt::format("{}\n{}\n\n{}", page.title, page.url, page.text)));
    return out;
}

}  // namespace tolvar::chat
