// The network ledger: one row of network_event per outbound connection the
// app made or refused, and per call another program made to the local API.
//
// One rule: a row holds categories and counts only, never content, and it
// exists before any byte leaves; a connection whose row cannot be written is
// not made. Every statement runs through the shared connection (ChatDb).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core_error.h"
#include "db/chat_db.h"
#include "json.h"
#include "network/consent_prefs.h"
#include "network/vocab.h"

namespace tolvar::network_receipt {
struct Receipt;
}
namespace tolvar::startup::disk_space {
class SpaceProbe;
}

namespace tolvar::network {

inline constexpr std::int64_t week_ms = 604'800'000;

struct NetworkEvent {
    std::string id;
    std::int64_t at_ms = 0;
    std::string session_id;
    std::string host;
    std::uint32_t redirect_hops = 0;
    NetPurpose purpose{};
    NetCategory category{};
    std::uint64_t bytes_out = 0;
    std::uint64_t bytes_in = 0;
    NetOutcome outcome{};
    std::optional<std::string> detail;
    std::optional<std::string> confirmed_text;

    friend bool operator==(const NetworkEvent&, const NetworkEvent&) = default;
};

json::Value event_json(const NetworkEvent& event);

struct EventStart {
    std::string host;
    NetPurpose purpose{};
    NetCategory category{};
    NetOutcome outcome{};
    std::optional<std::string> detail;
    std::optional<std::string> confirmed_text;
};

struct EventFinish {
    std::uint64_t bytes_out = 0;
    std::uint64_t bytes_in = 0;
    std::optional<NetOutcome> outcome;
    std::optional<std::string> detail;
    std::optional<std::string> host;
    std::uint32_t redirect_hops = 0;
};

class EventListener {
public:
    virtual ~EventListener() = default;
    // false asks the store to drop this listener.
    virtual bool send(NetworkEvent event) = 0;
    virtual void forgotten(const std::string& id) { (void)id; }
};

class LedgerClock {
public:
    virtual ~LedgerClock() = default;
    // Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
    virtual std::int64_t now_ms() const = 0;
};

class SystemClock final : public LedgerClock {
public:
    std::int64_t now_ms() const override;
};

struct ListFilter {
    ListRange range = ListRange::all;
    std::optional<NetPurpose> purpose;
    std::optional<NetOutcome> outcome;
    std::optional<std::int64_t> before;
    std::optional<std::string> before_id;
    std::optional<std::uint32_t> limit;
};
// The network_list arguments: "purpose", "outcome", "range", "before",
// "beforeId", "limit".
json::Parsed<ListFilter> list_filter_from_json(const json::Value& value);

struct NetworkSummary {
    std::string session_id;
    std::uint64_t connections = 0;
    std::uint64_t bytes_out = 0;
    std::uint64_t bytes_in = 0;
    std::optional<std::int64_t> cleared_at_ms;
    std::int64_t records_start_ms = 0;
};
json::Value summary_json(const NetworkSummary& summary);

// The filter of receipts and exports, as the front end sends it.
struct ExportFilter {
    ListRange range = ListRange::all;
    std::optional<std::int64_t> from_ms;
    std::optional<std::int64_t> to_ms;
    std::optional<NetPurpose> purpose;
    std::optional<NetOutcome> outcome;
    bool include_text = false;
    std::optional<std::string> conversation_id;
};
json::Parsed<ExportFilter> export_filter_from_json(const json::Value& value);

// The arguments of the export selection; every absent member matches all.
struct ExportSelection {
    std::optional<std::string> session_id;
    std::optional<std::int64_t> from_ms;  // inclusive
    std::optional<std::int64_t> to_ms;    // exclusive
    std::optional<NetPurpose> purpose;
    std::optional<NetOutcome> outcome;
    std::optional<std::string> conversation_id;  // empty counts as none
};

// A receipt file that was written, and how many ledger rows it covers.
struct SavedExport {
    std::string path;  // bytes that are not UTF-8 replaced
    std::uint64_t rows = 0;
};

// "local key: {name}", with " (memory read)" when the key may read memory.
std::string local_key_detail(std::string_view name, bool memory_read);

class LedgerStore {
public:
    explicit LedgerStore(db::SharedChatDb db);
    LedgerStore(db::SharedChatDb db, std::shared_ptr<const LedgerClock> clock);

    const std::string& session_id() const { return session_id_; }
    const db::SharedChatDb& db() const { return db_; }
    std::int64_t now_ms() const { return clock_->now_ms(); }

    // Rows, one at a time.
    Result<std::string> begin(const EventStart& start);
    Result<> finish(const std::string& id, const EventFinish& end);
    Result<std::string> record_local(NetOutcome outcome, const std::optional<std::string>& detail,
                                     std::uint64_t bytes_out, std::uint64_t bytes_in);
    Result<> record_mask(const std::string& id, std::uint32_t masked_items, bool unmasked);
    Result<> forget(const std::string& id);
    Result<NetworkEvent> get(const std::string& id);
    bool writable();
    void subscribe(std::shared_ptr<EventListener> listener);
    void notify(const std::string& id);

    // Many rows.
    Result<std::vector<NetworkEvent>> list(const ListFilter& filter);
    Result<NetworkSummary> summary();
    // Deletes every row and records the time of the clearing, both or
    // neither; answers how many rows went.
    Result<std::uint64_t> clear_history();
    Result<std::vector<NetworkEvent>> export_selection(const ExportSelection& selection);

    // Receipts and receipt files (privacy/ledger_exports.cpp).
    Result<std::vector<NetworkEvent>> export_rows(const ExportFilter& filter);
    Result<network_receipt::Receipt> receipt(const ExportFilter& filter);
    // kind "receipt", "csv" or "pdf"; place a folder, or for "pdf" also a
    // path ending in ".pdf".
    Result<SavedExport> save_export(std::string_view place, std::string_view kind, const ExportFilter& filter);
    Result<SavedExport> save_export(std::string_view place, std::string_view kind, const ExportFilter& filter,
                                    startup::disk_space::SpaceProbe& space);
    // The known names of outbound masking, from the people records; a failure
    // leaves them as they were and is not reported.
    void refresh_known_names();

    // Consent preferences and remembered permissions.
    Result<NetworkPrefs> prefs();
    Result<NetworkPrefs> set_prefs(const NetworkPrefsPatch& patch);
    Result<std::vector<NetworkGrant>> grants();
    Result<> add_grant(std::string_view host, NetPurpose purpose);
    Result<bool> has_grant(std::string_view host, NetPurpose purpose);
    Result<> revoke_grant(std::string_view host, NetPurpose purpose);
    Result<bool> local_only();
    Result<bool> keep_search_text();
    Result<bool> web_search_enabled();
    Result<bool> web_search_unmasked();
    Result<std::optional<std::string>> web_search_endpoint();

private:
    bool log_line_due(const std::string& host, const std::optional<std::string>& detail, std::int64_t now);

    db::SharedChatDb db_;
    std::shared_ptr<const LedgerClock> clock_;
    std::string session_id_;

    std::mutex listeners_mutex_;
    std::vector<std::shared_ptr<EventListener>> listeners_;
    // Held while a row is read and told and while one is deleted and told
    // forgotten, so the pages hear a row's changes in the order its reads
    // saw them and never hear of a row after its forgetting. A listener
    // never calls back into the ledger.
    std::mutex telling_mutex_;

    std::mutex log_repeats_mutex_;
    std::map<std::pair<std::string, std::optional<std::string>>, std::int64_t> log_repeats_;
};

using SharedLedgerStore = std::shared_ptr<LedgerStore>;

}  // namespace tolvar::network
