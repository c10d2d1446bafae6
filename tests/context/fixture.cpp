/*
 * Opens a migrated store in a temporary directory and turns its calls into plain values for tests.
 * The helpers pass through run, which records a test failure on an error yet lets the test go on,
 * so those that return something need a fallback value.
 */
#include "context/fixture.h"

#include "chat/message_store.h"
#include "chat/thread_store.h"
#include "memory/remember.h"
#include "support/migrated_store.h"

namespace tolvar::testing {

// Initialised in the header's order: path needs dir, and db opens the file at path.
ContextStore::ContextStore()
    : path(dir / "tolvar.sqlite3"), db(std::make_shared<db::ChatDb>(open_migrated_store(path))) {}

std::string ContextStore::thread(const std::string& title) {
    auto t = run([&](db::Connection& c) { return chat::ThreadStore(c).create({title, std::nullopt, std::nullopt}, false); });
    return t ? t->id : "";
}

chat::Message ContextStore::add(const std::string& thread_id, chat::Role role, const std::string& text,
                                std::optional<std::string> parent) {
    chat::NewMessage m;
    m.role = role;
    m.content = text;
    auto stored = run([&](db::Connection& c) {
        chat::MessageStore store(c);
        // The view points into this function's own copy of parent, which outlives the append.
        if (parent) return store.append(thread_id, std::string_view(*parent), m);
        return store.append_to_active(thread_id, m);
    });
    return stored ? *stored : chat::Message{};
}

std::string ContextStore::remember(const std::string& text, MemoryKind kind) {
    // A new id for each call, "context-1" then "context-2", so equal texts still make separate
    // requests.
    auto request = "context-" + std::to_string(++next_request_);
    auto id = run([&](db::Connection& c) { return memory::remember(c, text, kind, request); });
    return id ? *id : "";
}

void ContextStore::exec(const std::string& sql) {
    run([&](db::Connection& c) -> Result<> {
        TRY(c.exec(sql));
        return {};
    });
}

std::string ContextStore::text(const std::string& sql) {
    auto v = run([&](db::Connection& c) -> Result<std::string> {
        auto stmt = TRY(c.prepare(sql));
        // No row and a null column both read as "NULL"; an error gives an empty string.
        if (!TRY(stmt.step()) || stmt.is_null(0)) return std::string("NULL");
        return stmt.text(0);
    });
    return v ? *v : "";
}

std::int64_t ContextStore::count(const std::string& sql) {
    auto v = run([&](db::Connection& c) -> Result<std::int64_t> {
        // -1 can't be a real count(*), so it marks a missing value.
        return TRY(c.query_value<std::int64_t>(sql)).value_or(-1);
    });
    return v ? *v : -1;
}

}  // namespace tolvar::testing
