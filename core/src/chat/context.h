// chat::context: what one chat turn sends a model — the thread's shown
// branch, minus withheld turns, with the system prompt and attached files
// first, fitted into the model's window, older turns folded into a rolling
// summary kept on the thread.
//
// One rule: no model is asked anything while the store's connection is
// held. build_for_thread reads the thread in one closure, fits and folds
// outside it, and stores a new summary in a second closure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/records.h"
#include "chat/view.h"
#include "core_error.h"
#include "db/chat_db.h"

namespace tolvar::chat {

struct ContextAttachment {
    std::string name;
    std::string text;
    std::optional<std::uint64_t> full_len;  // the whole text's bytes when text is only its start
    bool is_image = false;
    bool was_cut = false;
    bool unreadable = false;
};

struct PromptMessage {
    Role role = Role::user;
    std::string content;
    friend bool operator==(const PromptMessage&, const PromptMessage&) = default;
};

struct AttachmentFit {
    std::string name;
    FitKind kind = FitKind::cut;
    std::uint8_t kept_percent = 0;  // 0 to 99
    friend bool operator==(const AttachmentFit&, const AttachmentFit&) = default;
};

struct BuiltContext {
    std::vector<PromptMessage> messages;
    std::vector<AttachmentFit> fits;
    std::optional<std::string> summary;
    std::optional<std::string> summary_through_id;
    bool summary_changed = false;
    // Messages of the history given before the first one sent (of the part
    // read, for build_for_thread).
    std::uint64_t folded = 0;
    std::vector<std::string> included_ids;
    // The withheld turns of the messages read: those after the stored
    // summary's message, or the whole branch when none counts.
    std::vector<std::string> withheld_ids;
    std::uint64_t tokens = 0;
};

struct ContextInput {
    std::optional<std::string> system_prompt;
    std::optional<std::string> preface;
    std::vector<ContextAttachment> attachments;
};

// What the part sent with every question (instructions, memory, tool
// descriptions) must leave for a short question, so the question is not
// blamed for a window the fixed part fills.
inline constexpr std::uint64_t short_question_tokens = 64;
bool leaves_room_for_question(std::uint64_t fixed_tokens, std::uint64_t limit);

// The most of `length` (0 to length) that fits, by halving: fits must hold
// for every value below one it holds for. 0 also when none fits.
std::uint64_t most_that_fits(std::uint64_t length, const std::function<bool(std::uint64_t)>& fits);

// A text's tokens, or with at_least the fewest it can hold: a counter that
// refuses a text as past its window knows only that it holds more.
struct TokenCount {
    std::uint64_t tokens = 0;
    bool at_least = false;
    friend bool operator==(TokenCount, TokenCount) = default;
};

class Tokenizer {
public:
    virtual ~Tokenizer() = default;
    virtual std::uint64_t count(std::string_view text) const = 0;
    virtual TokenCount measure(std::string_view text) const { return {count(text), false}; }
};

// ceil(bytes / 4): the estimate wherever no engine counts.
class ByteTokenizer final : public Tokenizer {
public:
    std::uint64_t count(std::string_view text) const override { return (text.size() + 3) / 4; }
};

class Summarizer {
public:
    virtual ~Summarizer() = default;
    // The new rolling summary covering the previous one and the turns.
    virtual Result<std::string> summarise(const std::optional<std::string>& previous,
                                          std::span<const Message> turns) = 0;
};

// A chat server's turn that does not fit is refused, never summarised.
class NoCloudSummary final : public Summarizer {
public:
    Result<std::string> summarise(const std::optional<std::string>&, std::span<const Message>) override;
};

inline constexpr std::string_view summary_heading = "Summary of the earlier conversation:\n";

// What a chat template adds around each message, beyond its text's count:
// a turn's builder and the window's meter count it alike.
inline constexpr std::uint64_t message_overhead_tokens = 8;

class ContextBuilder {
public:
    ContextBuilder(const Tokenizer& tokenizer, std::uint64_t window, std::uint64_t reserve, std::uint64_t overhead)
        : tokenizer_(tokenizer), window_(window), reserve_(reserve), overhead_(overhead) {}

    std::uint64_t budget() const { return reserve_ >= window_ ? 0 : window_ - reserve_; }

    // The window fitting itself over a history from the root to the newest
    // message; stored = (summary, id of the last message it covers).
    Result<BuiltContext> build(const ContextInput& input, std::vector<Message> history,
                               const std::optional<std::pair<std::string, std::string>>& stored,
                               Summarizer& summarizer) const;
    // Reads the thread and the branch from the leaf up to the stored
    // summary's message (or the root), drops withheld turns, builds, and
    // stores a new summary on the thread. Older messages are never sent, so
    // a long chat costs no more than the part after its summary.
    Result<BuiltContext> build_for_thread(db::ChatDb& db, std::string_view thread_id, std::string_view leaf_id,
                                          const ContextInput& input, Summarizer& summarizer) const;

private:
    const Tokenizer& tokenizer_;
    std::uint64_t window_;
    std::uint64_t reserve_;
    std::uint64_t overhead_;
};

// A reply that ended without an answer the chat goes on from: refused for
// any reason ("error": too long, its pictures, the engine's refusal, an
// interrupted start) or stopped by the person ("cancelled"). Its question
// and it are never sent, summarised or counted again, files included.
bool ended_unanswered(const std::optional<std::string>& finish);

// A branch, oldest first, without the turns later turns leave out: a
// withheld message except the newest, an answer whose question is withheld,
// and a question with its answer when that answer ended unanswered (the
// newest included). withheld(i) and parent_withheld(i) are the marks of
// path[i] and of its parent.
struct WithheldSplit {
    std::vector<Message> kept;
    std::vector<std::string> dropped;
};
WithheldSplit drop_withheld(std::vector<Message> path, const std::function<bool(std::size_t)>& withheld,
                            const std::function<bool(std::size_t)>& parent_withheld);

// The thread's shown branch, oldest first, split as drop_withheld splits
// it: what a later turn may send (or a meter count, or a summary cover)
// and what it leaves out. Empty for a chat with no message.
Result<WithheldSplit> shown_branch(db::Connection& conn, std::string_view thread_id);

// "{title}\n{url}\n\n{text}" per page, wrapped as outside data ("page").
std::vector<std::string> page_blocks(const std::vector<PageSource>& pages);

}  // namespace tolvar::chat
