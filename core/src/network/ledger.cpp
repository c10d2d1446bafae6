#include "network/ledger.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "app_log.h"
#include "network/ledger_rows.h"
#include "network/pref_table.h"

namespace tolvar::network {

namespace {

constexpr std::int64_t repeat_window_ms = 60'000;
constexpr std::size_t repeat_map_limit = 64;
constexpr std::size_t listener_limit = 4;

std::string_view gate_line(NetPurpose purpose, NetOutcome outcome) {
    bool refused = outcome == NetOutcome::denied;
    if (outcome == NetOutcome::not_connected) return "A connection was tried and could not be made.";
    switch (purpose) {
        case NetPurpose::model_download: return refused ? "Refused a model download." : "Allowed a model download.";
        case NetPurpose::internet_search: return refused ? "Refused an internet search." : "Allowed an internet search.";
        case NetPurpose::cloud_provider: return refused ? "Refused a cloud chat send." : "Allowed a cloud chat send.";
        case NetPurpose::local_api: return refused ? "Refused a local app call." : "Allowed a local app call.";
        case NetPurpose::device_link: return refused ? "Refused a device link." : "Allowed a device link.";
        case NetPurpose::device_sync: return refused ? "Refused a sync session." : "Allowed a sync session.";
        case NetPurpose::mcp_server: return refused ? "Refused a tool server call." : "Allowed a tool server call.";
        case NetPurpose::webhook: return refused ? "Refused a webhook." : "Allowed a webhook.";
        default: return refused ? "Refused a connection." : "Allowed a connection.";
    }
}

// Hub files of one repository or catalogue share one repeat key, so a model
// of many files logs one line a minute rather than one per file.
std::optional<std::string> detail_kind(const std::optional<std::string>& detail) {
    if (!detail) return std::nullopt;
    if (detail->starts_with("hub catalogue:")) return "hub catalogue";
    if (detail->starts_with("hub repo:")) return "hub repo";
    return *detail;
}

bool within_window(std::int64_t now, std::int64_t stamp) {
    std::int64_t age = now - stamp;
    return age >= 0 && age < repeat_window_ms;
}

std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

template <class E>
Result<E> known(std::optional<E> value, std::string_view what) {
    if (!value) return std::unexpected(CoreError::storage(fmt::format("unknown {} value in network_event", what)));
    return *value;
}

}  // namespace

std::int64_t SystemClock::now_ms() const {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : ms;
}

Result<NetworkEvent> rows::read_event(const db::Statement& row) {
    NetworkEvent event;
    event.id = row.text(0);
    event.at_ms = row.int64(1);
    event.session_id = row.text(2);
    event.host = row.text(3);
    event.purpose = TRY(known(purpose_from_stored(row.text(4)), "purpose"));
    event.category = TRY(known(category_from_name(row.text(5)), "category"));
    event.bytes_out = non_negative(row.int64(6));
    event.bytes_in = non_negative(row.int64(7));
    event.outcome = TRY(known(outcome_from_name(row.text(8)), "outcome"));
    event.detail = row.optional_text(9);
    event.confirmed_text = row.optional_text(10);
    event.redirect_hops = static_cast<std::uint32_t>(std::min<std::uint64_t>(non_negative(row.int64(11)), UINT32_MAX));
    return event;
}

json::Value event_json(const NetworkEvent& e) {
    json::Value j = json::Value::object();
    j["id"] = e.id;
    j["atMs"] = e.at_ms;
    j["sessionId"] = e.session_id;
    j["host"] = e.host;
    j["redirectHops"] = e.redirect_hops;
    j["purpose"] = json_name(e.purpose);
    j["category"] = name(e.category);
    j["bytesOut"] = e.bytes_out;
    j["bytesIn"] = e.bytes_in;
    j["outcome"] = name(e.outcome);
    j["detail"] = e.detail ? json::Value(*e.detail) : json::Value(nullptr);
    j["confirmedText"] = e.confirmed_text ? json::Value(*e.confirmed_text) : json::Value(nullptr);
    return j;
}

std::string local_key_detail(std::string_view key_name, bool memory_read) {
    return fmt::format("local key: {}{}", key_name, memory_read ? " (memory read)" : "");
}

LedgerStore::LedgerStore(db::SharedChatDb db) : LedgerStore(std::move(db), std::make_shared<SystemClock>()) {}

LedgerStore::LedgerStore(db::SharedChatDb db, std::shared_ptr<const LedgerClock> clock)
    : db_(std::move(db)), clock_(std::move(clock)) {
    auto fresh = db_->with_conn([](db::Connection& conn) -> Result<std::optional<std::string>> {
        auto id = conn.query_value<std::string>(fmt::format("SELECT {}", rows::uuid_expression));
        if (!id) return std::unexpected(CoreError(id.error()));
        return *id;
    });
    if (fresh && *fresh) session_id_ = **fresh;
    else session_id_ = fmt::format("session-{}", SystemClock().now_ms());
}

Result<std::string> LedgerStore::begin(const EventStart& start) {
    std::int64_t now = clock_->now_ms();

    // Confirmed search words are kept only for searches the person confirmed,
    // and only while they asked for it.
    std::optional<std::string> confirmed;
    bool search = start.purpose == NetPurpose::web_search || start.purpose == NetPurpose::internet_search;
    if (search && start.category == NetCategory::query_text && start.outcome == NetOutcome::asked_and_confirmed) {
        bool keep = TRY(keep_search_text());
        if (keep && start.confirmed_text) confirmed = start.confirmed_text;
    }

    std::string host = ascii_lower(start.host);
    static const std::string insert = fmt::format(
        "INSERT INTO network_event (id, at_ms, session_id, host, purpose, category, bytes_out, bytes_in, outcome, "
        "detail, confirmed_text) VALUES ({}, ?1, ?2, ?3, ?4, ?5, 0, 0, ?6, ?7, ?8) RETURNING id",
        rows::uuid_expression);
    std::string id = TRY(db_->with_conn([&](db::Connection& conn) -> Result<std::string> {
        auto returned = conn.query_value<std::string>(insert, now, session_id_, host, stored_name(start.purpose),
                                                      name(start.category), name(start.outcome), start.detail,
                                                      confirmed);
        if (!returned) return std::unexpected(CoreError(returned.error()));
        if (!*returned) return std::unexpected(CoreError::storage("the new connection record has no id"));
        return **returned;
    }));

    notify(id);

    bool write_line = true;
    if (start.purpose == NetPurpose::model_download && start.outcome != NetOutcome::denied)
        write_line = log_line_due(host, start.detail, now);
    if (write_line) app_log::write(app_log::Category::Gate, gate_line(start.purpose, start.outcome));
    return id;
}

bool LedgerStore::log_line_due(const std::string& host, const std::optional<std::string>& detail, std::int64_t now) {
    auto key = std::make_pair(host, detail_kind(detail));
    std::lock_guard lock(log_repeats_mutex_);
    if (auto it = log_repeats_.find(key); it != log_repeats_.end() && within_window(now, it->second)) return false;
    if (log_repeats_.size() >= repeat_map_limit) {
        std::erase_if(log_repeats_, [&](const auto& entry) { return !within_window(now, entry.second); });
        if (log_repeats_.size() >= repeat_map_limit) log_repeats_.clear();
    }
    log_repeats_[key] = now;
    return true;
}

Result<> LedgerStore::finish(const std::string& id, const EventFinish& end) {
    std::optional<std::string_view> outcome;
    if (end.outcome) outcome = name(*end.outcome);
    std::optional<std::string> host;
    if (end.host) host = ascii_lower(*end.host);
    TRY(db_->with_conn([&](db::Connection& conn) -> Result<int> {
        auto changed = conn.execute(
            "UPDATE network_event SET bytes_out = ?2, bytes_in = ?3, outcome = COALESCE(?4, outcome), detail = "
            "COALESCE(?5, detail), host = COALESCE(?6, host), redirect_hops = ?7 WHERE id = ?1",
            id, end.bytes_out, end.bytes_in, outcome, end.detail, host, end.redirect_hops);
        if (!changed) return std::unexpected(CoreError(changed.error()));
        return *changed;
    }));
    notify(id);
    return {};
}

Result<std::string> LedgerStore::record_local(NetOutcome outcome, const std::optional<std::string>& detail,
                                              std::uint64_t bytes_out, std::uint64_t bytes_in) {
    std::int64_t now = clock_->now_ms();
    auto one = [&](auto&& statement) { return db_->with_conn(statement); };

    if (outcome == NetOutcome::denied) {
        // A program that keeps knocking with a refused key would otherwise
        // write a row per knock: fold refusals within a minute into one row.
        auto latest = TRY(one([&](db::Connection& conn) -> Result<std::optional<std::string>> {
            auto id = conn.query_value<std::string>(
                "SELECT id FROM network_event WHERE purpose = 'local_api' AND outcome = 'denied' AND session_id = ?1 "
                "ORDER BY at_ms DESC, rowid DESC LIMIT 1",
                session_id_);
            if (!id) return std::unexpected(CoreError(id.error()));
            return *id;
        }));
        if (latest) {
            auto at = TRY(one([&](db::Connection& conn) -> Result<std::optional<std::int64_t>> {
                auto value = conn.query_value<std::int64_t>("SELECT at_ms FROM network_event WHERE id = ?1", *latest);
                if (!value) return std::unexpected(CoreError(value.error()));
                return *value;
            }));
            if (at && now - *at < repeat_window_ms + 1) {
                TRY(one([&](db::Connection& conn) -> Result<int> {
                    auto changed = conn.execute(
                        "UPDATE network_event SET bytes_out = bytes_out + ?2, bytes_in = bytes_in + ?3 WHERE id = ?1",
                        *latest, bytes_out, bytes_in);
                    if (!changed) return std::unexpected(CoreError(changed.error()));
                    return *changed;
                }));
                notify(*latest);
                return *latest;
            }
        }
    }

    static const std::string insert = fmt::format(
        "INSERT INTO network_event (id, at_ms, session_id, host, purpose, category, bytes_out, bytes_in, outcome, "
        "detail) VALUES ({}, ?1, ?2, ?3, 'local_api', 'chat_text', ?4, ?5, ?6, ?7) RETURNING id",
        rows::uuid_expression);
    std::string id = TRY(one([&](db::Connection& conn) -> Result<std::string> {
        auto returned =
            conn.query_value<std::string>(insert, now, session_id_, "127.0.0.1", bytes_out, bytes_in, name(outcome), detail);
        if (!returned) return std::unexpected(CoreError(returned.error()));
        if (!*returned) return std::unexpected(CoreError::storage("the new connection record has no id"));
        return **returned;
    }));
    notify(id);
    return id;
}

Result<> LedgerStore::record_mask(const std::string& id, std::uint32_t masked_items, bool unmasked) {
    TRY(db_->with_conn([&](db::Connection& conn) -> Result<int> {
        auto changed = conn.execute(
            "INSERT INTO outbound_mask (ledger_event_id, masked_items, unmasked) VALUES (?1, ?2, ?3) "
            "ON CONFLICT(ledger_event_id) DO UPDATE SET masked_items = ?2, unmasked = ?3",
            id, masked_items, std::int64_t{unmasked ? 1 : 0});
        if (!changed) return std::unexpected(CoreError(changed.error()));
        return *changed;
    }));
    return {};
}

Result<> LedgerStore::forget(const std::string& id) {
    std::lock_guard telling(telling_mutex_);
    TRY(db_->with_conn([&](db::Connection& conn) -> Result<int> {
        auto changed = conn.execute("DELETE FROM network_event WHERE id = ?1", id);
        if (!changed) return std::unexpected(CoreError(changed.error()));
        return *changed;
    }));
    std::vector<std::shared_ptr<EventListener>> copy;
    {
        std::lock_guard lock(listeners_mutex_);
        copy = listeners_;
    }
    for (auto& listener : copy) listener->forgotten(id);
    return {};
}

Result<NetworkEvent> LedgerStore::get(const std::string& id) {
    static const std::string sql = fmt::format("SELECT {} FROM network_event WHERE id = ?1", rows::event_columns);
    auto found = TRY(db_->with_conn([&](db::Connection& conn) { return rows::read_events(conn, sql, id); }));
    if (found.empty()) return std::unexpected(CoreError::invalid_setting("id", "no such connection record"));
    return std::move(found.front());
}

bool LedgerStore::writable() {
    auto present = db_->with_conn([](db::Connection& conn) -> Result<bool> {
        auto row = conn.query_value<std::int64_t>(
            "SELECT 1 FROM sqlite_master WHERE type='table' AND name='network_event'");
        if (!row) return std::unexpected(CoreError(row.error()));
        return row->has_value();
    });
    return present && *present;
}

void LedgerStore::subscribe(std::shared_ptr<EventListener> listener) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.push_back(std::move(listener));
    if (listeners_.size() > listener_limit)
        listeners_.erase(listeners_.begin(), listeners_.end() - static_cast<std::ptrdiff_t>(listener_limit));
}

void LedgerStore::notify(const std::string& id) {
    std::lock_guard telling(telling_mutex_);
    std::vector<std::shared_ptr<EventListener>> copy;
    {
        std::lock_guard lock(listeners_mutex_);
        copy = listeners_;
    }
    if (copy.empty()) return;
    auto event = get(id);
    if (!event) return;
    std::vector<EventListener*> gone;
    for (auto& listener : copy)
        if (!listener->send(*event)) gone.push_back(listener.get());
    if (gone.empty()) return;
    std::lock_guard lock(listeners_mutex_);
    std::erase_if(listeners_, [&](const auto& l) { return std::ranges::find(gone, l.get()) != gone.end(); });
}

}  // namespace tolvar::network
