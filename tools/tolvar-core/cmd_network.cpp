// tolvar-core network: the network ledger, preferences and remembered
// permissions of a data folder, read (and the preferences changed) from a
// shell, printed as the front end receives them.
#include <array>
#include <charconv>
#include <iostream>

#include <fmt/format.h>

#include "command.h"
#include "store_for_tool.h"
#include "network/ledger.h"
#include "privacy/receipt.h"

namespace tolvar::tool {
namespace cmd_network {

namespace {

using namespace tolvar::network;

// run hands back a finished value or an error before anything is printed, so when this writes to
// stderr, stdout has received no partial output.
int failed(const CoreError& error) {
    std::cerr << "tolvar-core network: " << error.message() << "\n";
    return 1;
}

// An index at or past the end of args selects the fallback, so a caller can pass args.size() to
// ask for the default on purpose. The fallback goes through the same parser as typed text.
Result<json::Value> json_argument(const Args& args, std::size_t at, const char* fallback) {
    auto parsed = json::parse(args.size() > at ? std::string_view(args[at]) : std::string_view(fallback));
    if (!parsed) return std::unexpected(CoreError::invalid_setting("arguments", parsed.error().text()));
    return *parsed;
}

// Turns a decoding error into the CoreError that run returns, so that TRY can pass it on. The
// value is taken by copy or move, which is why its content may be moved out.
template <class T>
Result<T> decoded(json::Parsed<T> value) {
    if (!value) return std::unexpected(CoreError::invalid_setting("arguments", value.error().text()));
    return std::move(*value);
}

// N rows spread over the last day, one a minute back from now, across a
// few hosts, purposes and outcomes, for benchmarks of the network screen.
Result<json::Value> seed(db::ChatDb& db, const std::string& count_text) {
    std::uint64_t count = 0;
    auto [end, error] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
    // from_chars stops at the first character that is not a digit, so "12x" gives 12 without an
    // error; comparing end with the end of the text refuses it. A minus sign or an empty text
    // fails in from_chars itself. Zero passes and inserts no rows.
    if (error != std::errc() || end != count_text.data() + count_text.size() || count > 1'000'000)
        return std::unexpected(CoreError::invalid_setting("arguments", "seed DIR N (N a whole number up to 1000000)"));
    static constexpr std::array<NetPurpose, 5> purposes{NetPurpose::model_download, NetPurpose::update_check,
                                                        NetPurpose::internet_search, NetPurpose::web_search,
                                                        NetPurpose::page_fetch};
    // Read with the same index as purposes, so both arrays must keep the same length and order:
    // index 2 pairs internet_search with query_text.
    static constexpr std::array<NetCategory, 5> categories{NetCategory::file_request, NetCategory::none,
                                                           NetCategory::query_text, NetCategory::query_text,
                                                           NetCategory::file_request};
    static constexpr std::array<NetOutcome, 3> outcomes{NetOutcome::allowed, NetOutcome::asked_and_confirmed,
                                                        NetOutcome::denied};
    // Read once, so the rows sit exactly 60,000 ms apart; 1440 of them reach back about a day.
    const std::int64_t now = SystemClock().now_ms();
    // All rows share one transaction, and a failed insert returns before the commit. The count is
    // reported only after the commit has succeeded.
    TRY(db.with_conn_mut([&](db::Connection& conn) -> Result<> {
        auto tx = db::Transaction::begin(conn);
        if (!tx) return std::unexpected(CoreError(tx.error()));
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::size_t kind = i % purposes.size();
            // Every value follows from i, so apart from the times a second run produces the same
            // rows and ids. For i = 17: kind 2, 17 minutes back, host-5.example, 217 bytes out,
            // 1000 + 134623 = 135623 bytes in, and outcome 2, denied.
            auto done = conn.execute(
                "INSERT INTO network_event (id, at_ms, session_id, host, purpose, category, bytes_out, bytes_in, "
                "outcome, detail) VALUES (?1, ?2, 'seeded', ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                fmt::format("seed-{}", i), now - static_cast<std::int64_t>(i) * 60'000,
                fmt::format("host-{}.example", i % 12), stored_name(purposes[kind]), name(categories[kind]),
                static_cast<std::int64_t>(200 + i % 700), static_cast<std::int64_t>(1000 + (i * 7919) % 150000),
                name(outcomes[i % outcomes.size()]), fmt::format("seeded row {}", i));
            if (!done) return std::unexpected(CoreError(done.error()));
        }
        if (auto committed = tx->commit(); !committed) return std::unexpected(CoreError(committed.error()));
        return {};
    }));
    return json::Value{{"seeded", count}};
}

// Expects the caller to have checked that args holds at least two entries and that the name is a
// known one. Nothing is printed here; results and errors alike go back as values.
Result<json::Value> run(const Args& args) {
    const std::string& what = args[0];
    auto db = TRY(open_shared_store(args[1]));
    if (what == "seed") {
        if (args.size() != 3) return std::unexpected(CoreError::invalid_setting("arguments", "seed DIR N"));
        return seed(*db, args[2]);
    }
    LedgerStore ledger(db);
    if (what == "list") {
        // Three steps that can each end run with an error: the text becomes JSON, then a filter,
        // and the filter then selects the events.
        auto filter = TRY(decoded(list_filter_from_json(TRY(json_argument(args, 2, R"({"range": "all"})")))));
        json::Value out = json::Value::array();
        for (const auto& event : TRY(ledger.list(filter))) out.push_back(event_json(event));
        return out;
    }
    if (what == "summary") return summary_json(TRY(ledger.summary()));
    if (what == "receipt") {
        bool as_text = args.size() > 2 && args.back() == "--text";
        // With "receipt DIR --text" the third argument is the flag, so filter_at becomes
        // args.size() and the default filter applies. With "receipt DIR FILTER --text" it is 2,
        // and the flag is found at the back.
        std::size_t filter_at = args.size() > 2 && args[2] != "--text" ? 2 : args.size();
        auto filter = TRY(decoded(export_filter_from_json(TRY(json_argument(args, filter_at, R"({"range": "all"})")))));
        auto receipt = TRY(ledger.receipt(filter));
        // Travels back as a JSON string, which the command below recognises and writes out without
        // quoting.
        if (as_text) return network_receipt::render_text(receipt);
        return network_receipt::receipt_json(receipt);
    }
    if (what == "export") {
        if (args.size() < 4) return std::unexpected(CoreError::invalid_setting("arguments", "export DIR KIND PLACE [FILTER-JSON]"));
        auto filter = TRY(decoded(export_filter_from_json(TRY(json_argument(args, 4, R"({"range": "all"})")))));
        // The shell order is KIND then PLACE, but save_export takes the place first, hence args[3]
        // before args[2].
        auto saved = TRY(ledger.save_export(args[3], args[2], filter));
        json::Value j = json::Value::object();
        j["path"] = saved.path;
        j["rows"] = saved.rows;
        return j;
    }
    if (what == "prefs") {
        // Without a patch the preferences are only read; with one, the result of set_prefs is
        // printed.
        if (args.size() < 3) return prefs_json(TRY(ledger.prefs()));
        auto patch = TRY(decoded(prefs_patch_from_json(TRY(json_argument(args, 2, "{}")))));
        return prefs_json(TRY(ledger.set_prefs(patch)));
    }
    // grant DIR [list | add HOST PURPOSE | revoke HOST PURPOSE]
    std::string action = args.size() > 2 ? args[2] : "list";
    if (action != "list") {
        if (args.size() != 5 || (action != "add" && action != "revoke"))
            return std::unexpected(CoreError::invalid_setting("arguments", "grant DIR add|revoke HOST PURPOSE"));
        // The purpose is wrapped as a JSON string, not parsed as JSON, so it is typed without
        // quotes in the shell.
        auto purpose = TRY(decoded(purpose_from_json(json::Value(args[4]))));
        if (action == "add") TRY(ledger.add_grant(args[3], purpose));
        else TRY(ledger.revoke_grant(args[3], purpose));
    }
    // Listing, adding and revoking all end here, so a change prints the grants as they stand after
    // it.
    return grants_json(TRY(ledger.grants()));
}

const ToolCommand network_command{
    "network",
    "list DIR [FILTER-JSON] | summary DIR | prefs DIR [PATCH-JSON] | grant DIR [list | add|revoke HOST PURPOSE] | "
    "receipt DIR [FILTER-JSON] [--text] | export DIR KIND PLACE [FILTER-JSON] | seed DIR N",
    [](const Args& args) {
        if (args.size() < 2) return usage_error("network");
        // The name is checked before run opens the store. A new subcommand needs an entry here and
        // a branch in run above the grant code, which tests no name and would otherwise take it.
        const std::string& what = args[0];
        if (what != "list" && what != "summary" && what != "prefs" && what != "grant" && what != "receipt" &&
            what != "export" && what != "seed")
            return usage_error("network");
        auto out = run(args);
        if (!out) return failed(out.error());
        // The text receipt is printed as it would be saved, byte for byte.
        if (out->is_string() && what == "receipt") std::cout << out->get_ref<const std::string&>();
        else print(*out);
        return 0;
    }};

}  // namespace

}  // namespace cmd_network
}  // namespace tolvar::tool
