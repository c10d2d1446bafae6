#include "chat_store/fixture.h"

#include "schema/open.h"
#include "support/migrated_store.h"

namespace tolvar::testing {

ChatStore::ChatStore(bool encrypted) : path(dir / "tolvar.sqlite3") {
    if (encrypted) {
        auto conn = schema::open_with_key(path, test_key);
        if (!conn) {
            ADD_FAILURE() << conn.error().message();
            db = std::make_shared<db::ChatDb>();  // answers StoreUnavailable
            return;
        }
        db = std::make_shared<db::ChatDb>(std::move(*conn));
    } else {
        db = std::make_shared<db::ChatDb>(open_migrated_store(path));
    }
}

std::string ChatStore::thread(const std::string& title) {
    auto t = run([&](db::Connection& c) { return chat::ThreadStore(c).create({title, std::nullopt, std::nullopt}, false); });
    return t ? t->id : "";
}

chat::Message ChatStore::add(const std::string& thread_id, chat::Role role, const std::string& text,
                             std::optional<std::string> parent) {
    chat::NewMessage m;
    m.role = role;
    m.content = text;
    auto stored = run([&](db::Connection& c) {
        chat::MessageStore store(c);
        if (parent) return store.append(thread_id, std::string_view(*parent), m);
        return store.append_to_active(thread_id, m);
    });
    return stored ? *stored : chat::Message{};
}

chat::Message ChatStore::root(const std::string& thread_id, const std::string& text) {
    chat::NewMessage m;
    m.content = text;
    auto stored = run([&](db::Connection& c) { return chat::MessageStore(c).append(thread_id, std::nullopt, m); });
    return stored ? *stored : chat::Message{};
}

chat::Message ChatStore::get(const std::string& id) {
    auto m = run([&](db::Connection& c) { return chat::MessageStore(c).get(id); });
    return m ? *m : chat::Message{};
}

chat::Thread ChatStore::thread_row(const std::string& id) {
    auto t = run([&](db::Connection& c) { return chat::ThreadStore(c).get(id); });
    return t ? *t : chat::Thread{};
}

std::string ChatStore::sql_text(const std::string& sql) {
    auto v = run([&](db::Connection& c) -> Result<std::string> {
        auto stmt = c.prepare(sql);
        if (!stmt) return std::unexpected(CoreError::from_sqlite(stmt.error()));
        auto more = stmt->step();
        if (!more) return std::unexpected(CoreError::from_sqlite(more.error()));
        if (!*more || stmt->is_null(0)) return std::string("NULL");
        return stmt->text(0);
    });
    return v ? *v : "";
}

void RecordingWebhooks::deliver(webhook::WebhookEvent event, const json::Value& payload) {
    std::string seen = observe ? observe() : "";
    std::lock_guard lock(mutex_);
    deliveries_.push_back({event, payload, std::move(seen)});
    changed_.notify_all();
}

std::vector<RecordingWebhooks::Delivery> RecordingWebhooks::wait_for(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return deliveries_.size() >= n; });
    return deliveries_;
}

}  // namespace tolvar::testing
