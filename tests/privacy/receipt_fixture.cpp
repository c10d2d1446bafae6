/*
 * Fills a migrated store with seven network events and the records that hang on them, so that
 * receipt tests share one known period. The events go through a LedgerStore on a fixed clock, each
 * begun and then finished with its byte counts. Masks are added through the same ledger, while the
 * send records are inserted with plain SQL. These later records find their events by position in
 * the list of ids, so the order of the events is part of what the tests rely on.
 */
#include "privacy/receipt_fixture.h"

#include <cstdio>
#include <cstdlib>

namespace tolvar::testing {
namespace {

using namespace network;

// Unwraps a result or stops the whole test program with the reason, since no test could mean
// anything on a half-written period. A Result without a value has nothing to return, hence the
// compile-time check.
template <class T>
T must(Result<T> r, const char* what) {
    if (!r) {
        std::fprintf(stderr, "receipt fixture: %s: %s\n", what, r.error().message().c_str());
        std::abort();
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace

std::vector<std::string> write_period(const db::SharedChatDb& db) {
    auto clock = std::make_shared<FixedClock>(period_start_ms);
    LedgerStore ledger(db, clock);
    NetworkPrefsPatch keep;
    keep.keep_search_text = true;
    must(ledger.set_prefs(keep), "prefs");

    struct Row {
        EventStart start;
        std::uint64_t out, in;
    };
    // New rows belong at the end: the masks and sends below use positions 2, 3 and 4, and a
    // receipt test expects position 3 to be the refused chat.
    const std::vector<Row> rows = {
        {{"search.example", NetPurpose::web_search, NetCategory::query_text, NetOutcome::asked_and_confirmed,
          std::nullopt, "weather in oslo"}, 120, 3400},
        {{"search.example", NetPurpose::page_fetch, NetCategory::file_request, NetOutcome::allowed, std::nullopt,
          std::nullopt}, 80, 51200},
        {{"chat.home.example", NetPurpose::cloud_provider, NetCategory::chat_text, NetOutcome::allowed,
          std::nullopt, std::nullopt}, 2048, 900},
        {{"chat.home.example", NetPurpose::cloud_provider, NetCategory::chat_text, NetOutcome::denied,
          "refused by you", std::nullopt}, 0, 0},
        {{"EU.OpenAI.Azure.com", NetPurpose::cloud_provider, NetCategory::chat_text, NetOutcome::allowed,
          std::nullopt, std::nullopt}, 700, 300},
        {{"models.example", NetPurpose::model_download, NetCategory::file_request, NetOutcome::allowed,
          "no-ask mode", std::nullopt}, 400, 1048576},
        {{"search.example", NetPurpose::web_search, NetCategory::query_text, NetOutcome::asked_and_confirmed,
          std::nullopt, "Zoë's café"}, 90, 2800},
    };
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The clock is set before begin, so the rows lie one hour apart: the first at 09:05:07 and
        // the seventh, six hours on, at 15:05:07 the same day.
        clock->set(period_start_ms + static_cast<std::int64_t>(i) * 3'600'000);
        auto id = must(ledger.begin(rows[i].start), "begin");
        EventFinish end;
        end.bytes_out = rows[i].out;
        end.bytes_in = rows[i].in;
        must(ledger.finish(id, end), "finish");
        ids.push_back(id);
    }
    must(ledger.record_mask(ids[2], 3, false), "mask");
    must(ledger.record_mask(ids[4], 1, true), "mask");
    must(db->with_conn([&](db::Connection& conn) -> Result<> {
        auto done = conn.exec(R"(
            INSERT INTO thread (id, created_at, updated_at) VALUES ('t1', '2026-01-31', '2026-01-31');
            INSERT INTO message (id, thread_id, role, created_at) VALUES ('m1', 't1', 'assistant', '2026-01-31'),
                                                                        ('m2', 't1', 'assistant', '2026-01-31');)");
        if (!done) return std::unexpected(CoreError(done.error()));
        const char* send =
            "INSERT INTO cloud_send (message_id, ledger_event_id, provider_id, host, model, at_ms, system_bytes, "
            "system_hash, profile_sent, private_held_back) VALUES (?1, ?2, 'home', 'chat.home.example', ?3, 0, 10, "
            "'h', ?4, ?5)";
        // Message m1 belongs to the allowed chat, with the profile sent and two private items held
        // back. Message m2 belongs to the refused one, with zeros for both.
        if (auto r = conn.execute(send, "m1", ids[2], "home-llm-8b", std::int64_t{1}, std::int64_t{2}); !r)
            return std::unexpected(CoreError(r.error()));
        if (auto r = conn.execute(send, "m2", ids[3], "home-llm-8b", std::int64_t{0}, std::int64_t{0}); !r)
            return std::unexpected(CoreError(r.error()));
        for (const char* memory : {"mem1", "mem2"}) {
            auto r = conn.execute("INSERT INTO cloud_send_memory (message_id, memory_id, version_id, bytes, hash) "
                                  "VALUES ('m1', ?1, 'v', 5, 'h')",
                                  memory);
            if (!r) return std::unexpected(CoreError(r.error()));
        }
        return {};
    }), "sends");
    return ids;
}

}  // namespace tolvar::testing
