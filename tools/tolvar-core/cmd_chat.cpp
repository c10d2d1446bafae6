// chat …: the chat stores from a shell — threads, the message tree, tags,
// search, and a streamed reply fed through the batcher — printing the views
// the front end would receive (an error prints its JSON and exits 1).
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <map>
#include <thread>

#include "chat/export_file.h"
#include "chat/message_store.h"
#include "chat/stream_batcher.h"
#include "chat/tag_store.h"
#include "chat/thread_store.h"
#include "chat/view.h"
#include "command.h"
#include "ledger/suggestions.h"
#include "options.h"
#include "store_for_tool.h"

namespace tolvar::tool {
namespace cmd_chat {

namespace {

using namespace chat;

// A word role_from_text doesn't know comes back as nullopt, which append turns into its "unknown
// role" error.
std::optional<Role> role_arg(std::string_view text) { return role_from_text(text); }

// Keeps the order of the views. No views still give an array, so a caller that prints the result
// shows an empty list.
json::Value views_json(const std::vector<MessageView>& views) {
    json::Value out = json::Value::array();
    for (const auto& v : views) out.push_back(to_json(v));
    return out;
}

// The answers of an answer file: its text, cut at lines that read
// "---answer---"; a seeded thread's answers take them in turn.
Result<std::vector<std::string>> answers_from(const std::string& path) {
    // An unreadable file and a file without any answer text are separate errors, so the reader of
    // the message can tell a wrong path from wrong content.
    const auto read = read_named_file(path);
    if (!read) return std::unexpected(CoreError(errors::InvalidChatOperation{"cannot read the answer file " + path}));
    std::istringstream in(*read);
    // Starts with one empty answer, because the loop appends to answers.back() and the first
    // answer has no marker line before it.
    std::vector<std::string> answers(1);
    std::string line;
    while (std::getline(in, line)) {
        // The match is on the whole line, so a marker with a space before or after it stays part
        // of the answer's text.
        if (line == "---answer---") {
            answers.emplace_back();
            continue;
        }
        // getline strips the line end, so it is put back between lines, not after the last one.
        // While the answer is still empty nothing is added, which drops its leading blank lines:
        // the lines "", "a", "b" give "a\nb".
        if (!answers.back().empty()) answers.back() += '\n';
        answers.back() += line;
    }
    // Two markers in a row, or one at the start or end of the file, leave empty entries. They go
    // here, so seed can take an index modulo the size and never store an empty answer.
    std::erase_if(answers, [](const std::string& a) { return a.empty(); });
    if (answers.empty()) return std::unexpected(CoreError(errors::InvalidChatOperation{"the answer file is empty"}));
    return answers;
}

// Building the view needs the connection, so call this inside a with_store or with_conn closure,
// as the callers here do.
Result<json::Value> message_json(db::Connection& conn, const Message& m) {
    return to_json(TRY(MessageView::build(conn, m)));
}

// The fallback stands for an option that is missing or empty. Other text goes through strtoull,
// which reads leading digits and stops: "12x" gives 12, and "abc" gives 0, not the fallback.
std::uint64_t number_or(const Parsed& p, std::string_view name, std::uint64_t fallback) {
    auto v = p.option(name);
    if (!v || v->empty()) return fallback;
    return std::strtoull(v->c_str(), nullptr, 10);
}

// Feeds a made-up reply through the batcher in real time, one piece per
// interval, printing each write, so a test can kill the process mid-reply.
int stream(const std::string& dir, const std::string& thread_id, const Parsed& p) {
    auto store = open_shared_store(dir);
    if (!store) return print_error(store.error());
    auto& db = **store;
    auto pieces = number_or(p, "pieces", 20);
    auto think = number_or(p, "think", 0);
    auto every = std::chrono::milliseconds(number_or(p, "every-ms", 50));
    // The reply row exists before the first piece is made, so the batcher has a message id to
    // write to and a killed run leaves a row behind.
    auto reply = db.with_conn_mut([&](db::Connection& conn) -> Result<Message> {
        NewMessage m = NewMessage::empty();
        m.model_ref = p.option("model");
        return MessageStore(conn).append_to_active(thread_id, m);
    });
    if (!reply) return print_error(reply.error());
    // The id is printed ahead of the pieces, so whoever kills the process midway already knows
    // which message to look at.
    json::Value start = json::Value::object();
    start["messageId"] = reply->id;
    print(start);
    StreamBatcher batcher(reply->id, StreamBatcher::Clock::now());
    for (std::uint64_t i = 0; i < pieces; ++i) {
        // The wait is outside the with_conn closure, so the connection is held for one push at a
        // time and not for the whole reply.
        std::this_thread::sleep_for(every);
        auto wrote = db.with_conn([&](db::Connection& conn) -> Result<bool> {
            auto now = StreamBatcher::Clock::now();
            const std::string piece = fmt::format("p{} ", i);
            // The first think pieces are reasoning and the rest are content. With --pieces 5
            // --think 2, p0 and p1 are reasoning and p2 to p4 content; a think count at or above
            // pieces makes the whole reply reasoning.
            return i < think ? batcher.push_reasoning(conn, piece, now) : batcher.push_content(conn, piece, now);
        });
        if (!wrote) return print_error(wrote.error());
        // A push that only buffers returns false and prints nothing. The number printed is how
        // many pieces had been pushed at that write, so a reader can tell how much text should
        // have survived a kill.
        if (*wrote) {
            json::Value line = json::Value::object();
            line["flushedPieces"] = i + 1;
            print(line);
        }
    }
    // Without --finish the reply ends with "stop". The last field is the number of pieces fed,
    // used as the count for the reply.
    FinishStats stats{p.option("finish").value_or("stop"), std::nullopt, static_cast<std::int64_t>(pieces)};
    auto done = db.with_conn_mut([&](db::Connection& conn) -> Result<json::Value> {
        // finish is called on an rvalue and uses the batcher up, so no push may follow it. The
        // message is read again afterwards, so the printed view shows the finished row and not the
        // empty one appended at the start.
        TRY(std::move(batcher).finish(conn, stats, StreamBatcher::Clock::now()));
        return message_json(conn, TRY(MessageStore(conn).get(reply->id)));
    });
    if (!done) return print_error(done.error());
    print(*done);
    return 0;
}

// The chat saved as the app saves it: DEST, or the data folder's exports.
int export_thread(const std::string& dir, const std::vector<std::string>& pos) {
    // run lets this be called with two or three positionals only, so pos[0] and pos[1] exist: the
    // thread and the format.
    const std::string& format = pos[1];
    // The format is checked before the store is opened, so a mistyped one fails without touching
    // the data folder.
    if (format != "json" && format != "md")
        return print_error(CoreError(errors::InvalidChatOperation{"export format " + format + " is not json or md"}));
    const bool as_json = format == "json";
    auto store = open_shared_store(dir);
    if (!store) return print_error(store.error());
    // Carries the title and text out of the closure by value, since the thread read there is gone
    // once it returns.
    struct Made {
        std::string title;
        std::string text;
    };
    // Title and text are read in one closure, so the file name and the content come from the same
    // hold of the connection. The file itself is written after the closure has returned.
    auto made = (*store)->with_conn_mut([&](db::Connection& conn) -> Result<Made> {
        ThreadStore threads(conn);
        auto thread = TRY(threads.get(pos[0]));
        return Made{thread.title, as_json ? TRY(threads.export_json(pos[0])) : TRY(threads.export_markdown(pos[0]))};
    });
    if (!made) return print_error(made.error());
    // DEST is the person's to name; without it the data folder's own exports
    // folder, which a link at its name never stands in for.
    const auto name = export_file_name(made->title, pos[0], as_json);
    // A third positional is DEST and goes to write_export; with two, the file goes to the exports
    // folder under DIR.
    auto path = pos.size() == 3 ? write_export(pos[2], name, made->text)
                                : write_own_export(std::filesystem::path(dir) / "exports", name, made->text);
    if (!path) return print_error(path.error());
    json::Value out = json::Value::object();
    out["path"] = path->string();
    print(out);
    return 0;
}

int run(const Args& args) {
    // Each subcommand needs at least its own name and DIR, and the copy from args.begin() + 2
    // below relies on this check.
    if (args.size() < 2) return usage_error("chat");
    const std::string& sub = args[0];
    const std::string& dir = args[1];
    // The two names listed are switches: later code asks only whether they are present and never
    // reads a value for them.
    auto p = parse_args(Args(args.begin() + 2, args.end()), {"private", "archived"});
    const auto& pos = p.positional;
    // The count must match exactly. One argument too many fails the test of its branch and falls
    // through to the usage error at the end, so a stray word never runs a command.
    auto need = [&](std::size_t n) { return pos.size() == n; };

    if (sub == "new" && pos.size() <= 1)
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            // A missing title is passed on as an empty string, while a missing assistant or model
            // stays nullopt.
            NewThread request{pos.empty() ? "" : pos[0], p.option("assistant"), p.option("model")};
            return to_json(ThreadView::from(TRY(ThreadStore(conn).create(request, p.options.contains("private")))));
        });
    if (sub == "append" && need(3))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            // The role is resolved before the message is built, so an unknown one ends the command
            // with nothing appended.
            auto role = role_arg(pos[1]);
            if (!role) return std::unexpected(CoreError(errors::InvalidChatOperation{"unknown role " + pos[1]}));
            NewMessage m;
            m.role = *role;
            m.content = pos[2];
            m.model_ref = p.option("model");
            if (auto a = p.option("attachments")) m.attachments_json = *a;
            MessageStore store(conn);
            auto parent = p.option("parent");
            // With --parent the message goes under the message named, which can start a new
            // branch; without it, it goes to the end of the active branch.
            auto stored = parent ? TRY(store.append(pos[0], std::string_view(*parent), m)) : TRY(store.append_to_active(pos[0], m));
            return message_json(conn, stored);
        });
    if (sub == "edit" && need(3))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            return message_json(conn, TRY(MessageStore(conn).edit_as_new_branch(pos[0], pos[1], pos[2])));
        });
    if (sub == "regenerate" && need(2))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            return message_json(conn, TRY(MessageStore(conn).regenerate(pos[0], pos[1])));
        });
    if (sub == "switch" && need(2))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            json::Value out = json::Value::object();
            out["activeLeafId"] = TRY(MessageStore(conn).switch_to_version(pos[0], pos[1]));
            return out;
        });
    if (sub == "delete-subtree" && need(2))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            TRY(MessageStore(conn).delete_subtree(pos[0], pos[1]));
            // Read after the delete, so the output is the active branch as it stands once the
            // subtree is gone.
            return views_json(TRY(active_branch_views(conn, pos[0])));
        });
    if (sub == "path" && need(1))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            return views_json(TRY(active_branch_views(conn, pos[0])));
        });
    if (sub == "suggestions" && need(1))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            return commitment_suggestions::to_json(TRY(commitment_suggestions::pending_for_thread(conn, pos[0])));
        });
    if (sub == "approve" && need(4))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            json::Value out = json::Value::object();
            // The four values are passed by position, in the order of the help text: suggestion,
            // what, to whom, due. They are all strings, so a swapped pair would still compile.
            out["commitmentId"] = TRY(commitment_suggestions::approve(conn, pos[0], pos[1], pos[2], pos[3]));
            return out;
        });
    if (sub == "dismiss" && need(1))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            TRY(commitment_suggestions::dismiss(conn, pos[0]));
            // dismiss yields nothing to show, so a plain true is the reply record.
            return json::Value(true);
        });
    if (sub == "list" && need(0))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            auto tag = p.option("tag");
            // tag_view only borrows the text of tag, so tag has to stay in scope until the list
            // call is done. Without --tag the view stays nullopt, which is not the same as an
            // empty tag.
            std::optional<std::string_view> tag_view;
            if (tag) tag_view = *tag;
            json::Value out = json::Value::array();
            for (const auto& t : TRY(ThreadStore(conn).list_tagged(p.options.contains("archived"), tag_view)))
                out.push_back(to_json(ThreadView::from(t)));
            return out;
        });
    if (sub == "search" && need(1))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            auto tag = p.option("tag");
            std::optional<std::string_view> tag_view;
            if (tag) tag_view = *tag;
            auto limit = static_cast<std::uint32_t>(number_or(p, "limit", 100));
            json::Value out = json::Value::array();
            for (const auto& h : TRY(ThreadStore(conn).search_tagged(pos[0], tag_view, limit))) {
                json::Value hit = json::Value::object();
                hit["threadId"] = h.thread_id;
                hit["title"] = h.title;
                hit["messageId"] = h.message_id;
                hit["snippet"] = h.snippet;
                out.push_back(std::move(hit));
            }
            return out;
        });
    if (sub == "tags" && !pos.empty())
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            // The first positional is the thread and the rest are its tags. With no tags given the
            // list is empty and set_tags still runs, so this is a write and not a way to read the
            // tags.
            std::vector<std::string> raw(pos.begin() + 1, pos.end());
            return json::Value(TRY(TagStore(conn).set_tags(pos[0], raw)));
        });
    if (sub == "folder" && (need(1) || need(2)))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            // With no NAME the folder passed is nullopt, which differs from an empty name. The
            // view borrows from pos, which outlives the call.
            std::optional<std::string_view> name;
            if (pos.size() == 2) name = pos[1];
            ThreadStore threads(conn);
            TRY(threads.set_folder(pos[0], name));
            // The thread is fetched after set_folder, so the view shows the new state.
            return to_json(ThreadView::from(TRY(threads.get(pos[0]))));
        });
    if (sub == "delete" && need(1))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            json::Value out = json::Value::array();
            for (const auto& path : TRY(ThreadStore(conn).delete_thread(pos[0]))) out.push_back(path.path);
            return out;
        });
    if (sub == "seed" && (need(1) || need(2)))
        return with_store(dir, [&](db::Connection& conn) -> Result<json::Value> {
            // Text that is no number reads as 0 and is refused by the range check below. So is a
            // negative one, which strtoull wraps to a huge value.
            const auto count = std::strtoull(pos[0].c_str(), nullptr, 10);
            if (count == 0 || count > 100000)
                return std::unexpected(CoreError(errors::InvalidChatOperation{"the count must be between 1 and 100000"}));
            std::vector<std::string> answers;
            // Both files are read and checked before the thread is created, so a bad one leaves no
            // half-seeded thread.
            if (auto file = p.option("answer-file")) answers = TRY(answers_from(*file));
            // Citations every seeded answer carries, as a JSON array.
            std::string sources;
            if (auto file = p.option("sources-file")) {
                const auto read = read_named_file(*file);
                // An unreadable file becomes empty text here, and the check below turns it into
                // the same error as text that is not a JSON array.
                sources = read.value_or("");
                auto parsed = json::parse(sources);
                if (!read || !parsed || !parsed->is_array())
                    return std::unexpected(CoreError(errors::InvalidChatOperation{"the sources file holds no JSON array"}));
            }
            NewThread request{pos.size() == 2 ? pos[1] : "", std::nullopt, p.option("model")};
            auto thread = TRY(ThreadStore(conn).create(request, false));
            MessageStore messages(conn);
            // Turns alternate, a question then its answer, so the thread reads
            // like a real one.
            for (std::uint64_t i = 0; i < count; ++i) {
                NewMessage m;
                // Even turns are questions and odd ones answers, numbered in pairs: i = 0 and 1
                // give "Question 1" and "Answer 1", i = 2 gives "Question 2". An odd count ends on
                // a question without an answer.
                m.role = i % 2 == 0 ? Role::user : Role::assistant;
                m.content = (i % 2 == 0 ? "Question " : "Answer ") + std::to_string(i / 2 + 1);
                // i / 2 is the number of the pair, so the answers are used in file order and then
                // start over. With two answers, i = 1, 3, 5 take entries 0, 1, 0.
                if (m.role == Role::assistant && !answers.empty()) m.content = answers[(i / 2) % answers.size()];
                if (m.role == Role::assistant) m.model_ref = p.option("model");
                auto added = TRY(messages.append_to_active(thread.id, m));
                // The sources are attached in a second step because they are stored by message id,
                // which is known only after the append.
                if (m.role == Role::assistant && !sources.empty()) TRY(messages.set_document_sources(added.id, sources));
            }
            // Finished answers: an answer without an end reads as cut off at the next start.
            if (auto ended = conn.execute("UPDATE message SET finish = 'stop' WHERE thread_id = ?1 AND role = 'assistant'",
                                          thread.id);
                !ended)
                return std::unexpected(CoreError::from_sqlite(ended.error()));
            // thread was read before any message was added, so it is fetched again for the view.
            return to_json(ThreadView::from(TRY(ThreadStore(conn).get(thread.id))));
        });
    // stream and export_thread open the store and print their output themselves, so their exit
    // codes are returned directly and not through with_store.
    if (sub == "stream" && need(1)) return stream(dir, pos[0], p);
    if (sub == "export" && (need(2) || need(3))) return export_thread(dir, pos);
    // Reached by an unknown subcommand and by a known one with the wrong number of arguments.
    return usage_error("chat");
}

// The help text is plain prose that nothing checks against run, so a new subcommand or option has
// to be added in both places.
const ToolCommand chat_command{
    "chat",
    "new DIR [TITLE] [--private] [--model REF] | append DIR THREAD ROLE TEXT [--parent ID] [--model REF] "
    "[--attachments JSON] | edit DIR THREAD MESSAGE TEXT | regenerate DIR THREAD REPLY | switch DIR THREAD MESSAGE | "
    "delete-subtree DIR THREAD MESSAGE | path DIR THREAD | suggestions DIR THREAD (its pending commitment suggestions) | approve DIR SUGGESTION WHAT TO_WHOM DUE | dismiss DIR SUGGESTION | seed DIR N [TITLE] [--model REF] [--answer-file FILE (answers cut at \"---answer---\" lines)] [--sources-file FILE (a JSON array of citations)] | list DIR [--archived] [--tag TAG] | search DIR QUERY "
    "[--tag TAG] [--limit N] | tags DIR THREAD [TAG…] | folder DIR THREAD [NAME] | delete DIR THREAD | stream DIR "
    "THREAD [--pieces N] [--every-ms N] [--think N] [--finish REASON] [--model REF] | export DIR THREAD json|md [DEST]",
    run};

}  // namespace

}  // namespace cmd_chat
}  // namespace tolvar::tool
