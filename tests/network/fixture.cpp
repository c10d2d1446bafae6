#include "network/fixture.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tolvar::testing {

namespace {

// The purpose list every network table admits.
#define PURPOSES                                                                                                   \
    "'model_download', 'update_check', 'internet_search', 'cloud_provider', 'support_ticket', 'local_api', "      \
    "'device_link', 'device_sync', 'mcp_server', 'openapi_call', 'code_call', 'web_search', 'page_fetch', "       \
    "'connections', 'schedules', 'webhook', 'crash_report'"

constexpr std::string_view network_tables = R"sql(
CREATE TABLE IF NOT EXISTS network_event (
  id TEXT PRIMARY KEY,
  at_ms INTEGER NOT NULL,
  session_id TEXT NOT NULL,
  host TEXT NOT NULL,
  redirect_hops INTEGER NOT NULL DEFAULT 0 CHECK (redirect_hops >= 0),
  purpose TEXT NOT NULL CHECK (purpose IN ()sql" PURPOSES R"sql()),
  category TEXT NOT NULL CHECK (category IN ('none', 'file_request', 'query_text', 'chat_text', 'tool_call', 'event_notice', 'own_devices')),
  bytes_out INTEGER NOT NULL DEFAULT 0 CHECK (bytes_out >= 0),
  bytes_in INTEGER NOT NULL DEFAULT 0 CHECK (bytes_in >= 0),
  outcome TEXT NOT NULL CHECK (outcome IN ('allowed', 'denied', 'asked_and_confirmed')),
  detail TEXT,
  confirmed_text TEXT,
  CHECK (purpose <> 'device_sync' OR (
    category = 'own_devices'
    AND lower(host) GLOB 'device:[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]'
    AND confirmed_text IS NULL
    AND detail IS NOT NULL
    AND detail IN ('chats and memory', 'files', 'forgets only', 'device not paired', 'sync off', 'clock off')))
);
CREATE INDEX IF NOT EXISTS network_event_at ON network_event (at_ms DESC);
CREATE INDEX IF NOT EXISTS network_event_session ON network_event (session_id);

CREATE TABLE IF NOT EXISTS network_grant (
  host TEXT NOT NULL,
  purpose TEXT NOT NULL CHECK (purpose IN ()sql" PURPOSES R"sql()),
  granted_ms INTEGER NOT NULL,
  PRIMARY KEY (host, purpose)
);

CREATE TABLE IF NOT EXISTS network_purpose_mode (
  purpose TEXT PRIMARY KEY CHECK (purpose IN ()sql" PURPOSES R"sql()),
  mode TEXT NOT NULL CHECK (mode IN ('always_ask', 'ask_once', 'never_ask')),
  changed_ms INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS network_pref (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
INSERT OR IGNORE INTO network_pref (key, value) VALUES ('records_start_ms', CAST(strftime('%s', 'now') AS TEXT) || '000');

CREATE TABLE IF NOT EXISTS outbound_mask (
  ledger_event_id TEXT PRIMARY KEY,
  masked_items INTEGER NOT NULL DEFAULT 0 CHECK (masked_items >= 0),
  unmasked INTEGER NOT NULL DEFAULT 0 CHECK (unmasked IN (0, 1))
);

CREATE TABLE IF NOT EXISTS setting (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

[[noreturn]] void fail(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "network fixture: %.*s: %.*s\n", int(what.size()), what.data(), int(detail.size()),
                 detail.data());
    std::abort();
}

}  // namespace

db::SharedChatDb open_network_store(const std::filesystem::path& path) {
    auto conn = db::Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!conn) fail("open", conn.error().text());
    // Tests write many single rows; WAL keeps that from waiting on a sync
    // per statement without changing what any statement does.
    if (auto tuned = conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL"); !tuned)
        fail("pragmas", tuned.error().text());
    if (auto made = conn->exec(network_tables); !made) fail("create tables", made.error().text());
    return std::make_shared<db::ChatDb>(std::move(*conn));
}

void put_setting(db::ChatDb& db, std::string_view key, std::string_view value_json) {
    auto done = db.with_conn([&](db::Connection& conn) -> Result<int> {
        auto changed = conn.execute(
            "INSERT INTO setting (key, value_json, updated_at) VALUES (?1, ?2, strftime('%Y-%m-%dT%H:%M:%SZ', 'now')) "
            "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json",
            key, value_json);
        if (!changed) return std::unexpected(CoreError(changed.error()));
        return *changed;
    });
    if (!done) fail("put setting", done.error().message());
}

void exec_sql(db::ChatDb& db, std::string_view sql) {
    auto done = db.with_conn([&](db::Connection& conn) -> Result<> {
        if (auto r = conn.exec(sql); !r) return std::unexpected(CoreError(r.error()));
        return {};
    });
    if (!done) fail("exec", done.error().message());
}

}  // namespace tolvar::testing
