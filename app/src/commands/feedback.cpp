/*
 * Answers the feedback screen's commands by reading the arguments, calling the feedback core with
 * the store's connection and turning the result into JSON. Most commands do this directly inside
 * with_conn, while save moves the same work into a blocking task. Arguments are read before the
 * connection is used, so a bad one ends the command with nothing changed. A core error becomes a
 * command failure, and commands with nothing to report answer null.
 */
#include "commands/feedback.h"

#include "commands/app.h"
#include "feedback/app_start.h"
#include "feedback/ask.h"
#include "feedback/draft.h"
#include "startup/state.h"

namespace tolvar::commands::feedback {

namespace {

namespace fs = std::filesystem;
using ipc::Invocation;
using ipc::Outcome;
using ipc::core_failure;
using Bytes = std::vector<std::uint8_t>;

// Optional fields keep their key and answer null when empty, so the page finds the same seven keys
// in each reply.
json::Value saved_json(const tolvar::feedback::Saved& s) {
    // Made an object at once, so having no counts answers {} and not null.
    json::Value counts = json::Value::object();
    for (const auto& [name, n] : s.counts) counts[name] = n;
    return json::Value{{"preview", s.preview},
                       {"closing", s.closing},
                       {"counts", std::move(counts)},
                       {"task_choice", json::or_null(s.task_choice)},
                       {"has_screenshot", s.has_screenshot},
                       {"saved_path", json::or_null(s.saved_path)},
                       {"screenshot_file", json::or_null(s.screenshot_file)}};
}

Outcome keep_draft(Invocation& in) {
    auto store = TRY(in.state<startup::Store>("store"));
    auto question = TRY(in.arg<std::string>("question"));
    // An absent choice or screenshot is no error: it reaches the core as an empty optional.
    auto choice = TRY(in.optional_arg<std::string>("taskChoice"));
    auto png = TRY(in.optional_arg<Bytes>("screenshotPng"));
    // The lambda borrows the arguments by reference, which holds because its result is used here,
    // before they go out of scope.
    auto done = store->db->with_conn([&](db::Connection& conn) {
        return tolvar::feedback::keep_draft(conn, question, choice, png);
    });
    if (!done) return core_failure(done.error());
    return json::Value(nullptr);
}

Outcome load_draft(Invocation& in) {
    auto store = TRY(in.state<startup::Store>("store"));
    auto draft = store->db->with_conn([](db::Connection& conn) { return tolvar::feedback::load_draft(conn); });
    if (!draft) return core_failure(draft.error());
    // Two layers: the outer one fails when the read did, the inner one is empty when no draft is
    // kept. The page gets a failure for the first and null for the second.
    if (!*draft) return json::Value(nullptr);
    const auto& d = **draft;
    return json::Value{{"question", d.question},
                       {"task_choice", json::or_null(d.task_choice)},
                       {"screenshot_png", d.screenshot_png ? json::Value(*d.screenshot_png) : json::Value(nullptr)},
                       {"updated_at", d.updated_at}};
}

Outcome discard_draft(Invocation& in) {
    auto store = TRY(in.state<startup::Store>("store"));
    auto done = store->db->with_conn([](db::Connection& conn) { return tolvar::feedback::discard_draft(conn); });
    if (!done) return core_failure(done.error());
    return json::Value(nullptr);
}

Outcome reset_counts(Invocation& in) {
    auto store = TRY(in.state<startup::Store>("store"));
    auto done = store->db->with_conn([](db::Connection& conn) { return tolvar::feedback::reset_counts(conn); });
    if (!done) return core_failure(done.error());
    return json::Value(nullptr);
}

Outcome device_label(Invocation& in) {
    auto store = TRY(in.state<startup::Store>("store"));
    auto label = store->db->with_conn([](db::Connection& conn) { return tolvar::feedback::device_label(conn); });
    if (!label) return core_failure(label.error());
    return json::Value(std::move(*label));
}

// Null means there is no ask to show, which the page must tell apart from a failure to read the
// store.
Outcome latest_ask(Invocation& in) {
    auto store = TRY(in.state<startup::Store>("store"));
    auto ask = store->db->with_conn([](db::Connection& conn) { return tolvar::feedback::latest_ask(conn); });
    if (!ask) return core_failure(ask.error());
    if (!*ask) return json::Value(nullptr);
    return json::Value{{"id", (*ask)->id}, {"abstained", (*ask)->abstained}, {"marked_wrong", (*ask)->marked_wrong}};
}

Outcome mark_wrong(Invocation& in) {
    auto store = TRY(in.state<startup::Store>("store"));
    auto id = TRY(in.arg<std::string>("requestId"));
    // An id that matches no ask is left to the core to judge; only an error it returns becomes a
    // failure here.
    auto done = store->db->with_conn([&](db::Connection& conn) { return tolvar::feedback::mark_wrong(conn, id); });
    if (!done) return core_failure(done.error());
    return json::Value(nullptr);
}

// g++ 12 at -O3 takes the moved-from screenshot's destructor at the end for a
// read of an uninitialised pointer (-Wmaybe-uninitialized); the optional is
// constructed by then either way.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
Outcome save(Invocation& in) {
    auto store = TRY(in.state<startup::Store>("store"));
    auto destination = TRY(in.arg<std::string>("destination"));
    auto question = TRY(in.arg<std::string>("question"));
    auto choice = TRY(in.optional_arg<std::string>("taskChoice"));
    auto png = TRY(in.optional_arg<Bytes>("screenshotPng"));
    auto commit = TRY(in.arg<bool>("commit"));
    // Everything the task needs is captured by value, the database pointer included, so it does
    // not lean on this function's locals. The question, choice and screenshot are moved in, which
    // spares a copy of the image bytes; they must not be read here afterwards.
    auto done = in.run_blocking([db = store->db, version = std::string(app_version()),
                                 destination = fs::path(destination), question = std::move(question),
                                 choice = std::move(choice), png = std::move(png), commit] {
        // The return type is spelled out so that TRY can hand a core error back from the lambda
        // while the good path returns plain JSON.
        return db->with_conn([&](db::Connection& conn) -> Result<json::Value> {
            return saved_json(TRY(tolvar::feedback::save(conn, version, destination, question, choice, png, commit)));
        });
    });
    // The outer layer is empty when the task ended without a result, the inner one carries the
    // core's own error, and only past both checks is the JSON moved out.
    if (!done) return core_failure(CoreError::storage("the feedback task ended unexpectedly"));
    if (!*done) return core_failure(std::move(*done).error());
    return std::move(**done);
}
#pragma GCC diagnostic pop

}  // namespace

// The strings are the names callers use, so a function here can be renamed freely but its string
// cannot change without them.
void register_feedback_commands(ipc::BodyRegistry& registry) {
    registry.add("feedback_keep_draft", keep_draft);
    registry.add("feedback_load_draft", load_draft);
    registry.add("feedback_discard_draft", discard_draft);
    registry.add("feedback_reset_counts", reset_counts);
    registry.add("feedback_save", save);
    registry.add("feedback_device_label", device_label);
    registry.add("feedback_latest_ask", latest_ask);
    registry.add("feedback_mark_wrong", mark_wrong);
}

}  // namespace tolvar::commands::feedback
