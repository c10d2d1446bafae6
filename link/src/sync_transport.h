// Sync between two of the person's devices over one byte stream: this
// device's Hello, the checks of the peer's, whose person key both adopt,
// the key offer and the proofs, the frame handler that moves keys, tombs
// and rows through the core sync store, and one whole session run from
// either side.
//
// One rule: a session's state sits behind one lock that the handler holds
// for each whole frame; the person key is made or stored only under the one
// process-wide key lock, after reading the stored key afresh, so two
// sessions on a device without a key never make two keys.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/chat_db.h"
#include "device_link/peer_kind.h"
#include "device_link/store.h"
#include "stream.h"
#include "sync/apply.h"
#include "sync/scope.h"
#include "sync/sqlite_store.h"
#include "sync_keys.h"
#include "sync_session.h"
#include "sync_wire.h"

namespace tolvar::link::sync_transport {

using sync_keys::PersonKey;
using sync_keys::SessionBinding;
using sync_session::End;
using sync_session::Step;
using sync_wire::Hello;
using sync_wire::SyncFrame;

inline constexpr std::uint32_t default_pull_rows = 250;
inline constexpr std::size_t batch_budget = 782'336;
// The most a row joined from pieces may hold: many times the largest row a
// local write makes (a message of 400,000 characters, escaped), so a peer
// cannot have this device gather a row of any size before it is refused.
inline constexpr std::size_t max_joined_row = 16u << 20;
inline constexpr std::size_t unmeasurable_row = 786'432;
inline constexpr std::int64_t offer_lifetime_ms = 604'800'000;
inline constexpr std::int64_t max_clock_skew_ms = 300'000;
inline constexpr std::string_view waiting_for_wifi_text = "Waiting for Wi-Fi.";
// How a Hello names a lane added since the first builds that sync.
inline constexpr std::string_view lane_cap = "lane:";

// Lanes by the names a Hello gives them.
using LaneNames = std::set<std::string, std::less<>>;

// A value shared with the device link and read under its own lock.
template <class T>
class Shared {
public:
    explicit Shared(T value) : value_(std::move(value)) {}
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_;
};

using Observer = std::function<void()>;

struct SyncContext {
    db::SharedChatDb store;
    std::shared_ptr<Shared<std::string>> name;
    std::shared_ptr<Shared<device_link::DeviceKind>> kind;
    std::shared_ptr<Shared<Observer>> observer;
    // Unix milliseconds; the wall clock unless a caller brings its own.
    std::function<std::int64_t()> clock;
    // Where the person key is kept.
    secrets::SharedSecretStore secrets;
    // Whether the connection is metered now; empty: never.
    std::function<bool()> metered;
    // The added lanes this device speaks, by the names its Hello gives
    // them; none: every one this build has. Fewer only where a device is
    // to speak as an earlier build did.
    std::optional<std::vector<std::string>> speaks;

    static SyncContext over(db::SharedChatDb store, std::string name, device_link::DeviceKind kind,
                            secrets::SharedSecretStore secrets);
    device_link::DeviceStore devices() const { return device_link::DeviceStore(store); }
    std::int64_t now() const;
    bool on_metered() const { return metered && metered(); }
    // What this session may carry, as chosen now.
    Result<sync::scope::Scope> scope() const;
    // On a metered connection with Wi-Fi only chosen no session starts; a
    // store that cannot say counts as not held, as the session reads it again.
    bool held_for_wifi() const {
        if (!on_metered()) return false;
        auto chosen = scope();
        return chosen && chosen->hold;
    }
    // Calls the observer outside its lock.
    void notify() const;
};

// The one lock under which a person key is made or stored.
std::mutex& person_key_lock();

struct BuiltHello {
    Hello hello;
    std::optional<PersonKey> key;
};
std::expected<BuiltHello, std::string> build_hello(const SyncContext& ctx, std::string_view peer_key, bool dialled,
                                                   std::vector<std::string> addrs);

struct HandshakeVerdict {
    enum Variant : std::uint8_t { Go, Refuse, Fail };
    Variant variant = Go;
    sync_wire::Refused refusal;
    std::string failure;
};
HandshakeVerdict validate_handshake(const SyncContext& ctx, std::string_view peer_key, const Hello& ours,
                                    const Hello& peer, std::int64_t elapsed_ms);

// Whether the dialler's key is the one both adopt.
bool provider_is_dialler(const Hello& dialler, const Hello& listener);

struct Hlc {
    std::uint64_t ms = 0;
    std::uint32_t counter = 0;
    friend bool operator==(const Hlc&, const Hlc&) = default;
};
std::optional<Hlc> parse_hlc(std::string_view text);
// 0 when the milliseconds do not fit in 47 bits.
std::string hlc_text(std::uint64_t ms, std::uint32_t counter);

// A row too large for one batch travels as pieces of its JSON text.
struct OutgoingPieces {
    std::int64_t after = 0;  // the pull they answer
    std::int64_t seq = 0;    // the row's log position
    std::vector<sync_wire::RowPart> pieces;
    std::size_t next = 0;
};
struct IncomingPieces {
    std::string tbl;
    std::string pk;
    std::uint32_t of = 0;
    std::uint32_t next = 0;
    std::string data;
    // The first of its pieces read past for its text, which refuses the row.
    std::optional<sync_wire::UnreadableRow> unreadable;
};

struct SharedSyncState {
    Hello our_hello;
    std::optional<Hello> peer_hello;
    std::string peer_key;
    std::string peer_device_id;
    std::optional<SessionBinding> binding;
    std::optional<PersonKey> person_key;
    std::optional<std::string> pending_offer;
    std::optional<std::string> accepted_offer;
    SyncContext ctx;
    std::int64_t rows_applied = 0;
    std::int64_t rows_sent = 0;
    std::int64_t pulled_seq = 0;
    std::int64_t pushed_seq = 0;
    bool dialler = false;
    // Files travel in this session, both ways.
    bool files = true;

    std::optional<OutgoingPieces> outgoing_pieces;
    std::optional<IncomingPieces> incoming_pieces;
    // A row joined from pieces, applied with the batch that follows them.
    std::optional<sync::apply::IncomingRow> joined_row;
    // Rows too large to send even in pieces, the peer's rows refused here
    // and the items of full lists left out here: the session's answer and
    // the peer's status say them.
    std::vector<std::string> skipped_rows;
    // Of them, those whose stored text is not UTF-8.
    std::size_t skipped_for_text = 0;
    std::vector<sync::apply::Refusal> refusals;
    // The peer's rows refused here in earlier sessions and not taken since:
    // named to this device's person again, not in the ack.
    std::vector<sync::apply::Refusal> refused_before;
    std::vector<sync::apply::LeftOutItem> left_out;
    // The peer's rows this session wrote here: one of them left out later in
    // the session was never this device's to lose.
    std::vector<std::pair<std::string, std::string>> written;
    // This device's rows the peer refused, as its ack named them, and how
    // many it refused in all.
    std::vector<sync::apply::Refusal> refused_there;
    std::uint64_t refused_there_count = 0;
    // One page of changes with its rows already in their wire form, each
    // with the bytes it takes in a batch.
    struct PreparedPage {
        sync::sqlite_store::ChangePage page;
        std::vector<sync_wire::Row> rows;
        std::vector<std::size_t> measures;
    };
    // The page after the batch just sent, read while the peer applies that
    // batch: the peer's next pull almost always asks for exactly it.
    struct NextPage {
        std::int64_t after = 0;
        std::uint32_t limit = 0;
        std::future<Result<PreparedPage>> page;
    };
    std::optional<NextPage> next_page;
    // The batch being applied while its next one is pulled; collected
    // before the next batch is applied and before the last one is
    // acknowledged. The rows are declared first so that they outlive the
    // task, which a future from std::async waits for when it goes.
    std::vector<sync::apply::IncomingRow> applying_rows;
    std::future<Result<sync::apply::BatchOutcome>> applying;

    std::optional<Hello> proof_hello() const;
    std::expected<sync_wire::KeyOffer, std::string> make_key_offer();
    // Newest first, as many as one frame holds; the rest still reach the
    // peer as deleted rows of the pulled batches. A store that cannot list
    // them fails the page: an empty frame would say there are none.
    // An entry whose text is not UTF-8 is left out and named in skipped_rows.
    Result<std::vector<sync_wire::TombEntry>> read_local_tombstones();
    void mark_key_shared() const;
    // The versions kept from the peer in earlier sessions that still stand,
    // and the peer's rows refused here before and not taken since, named
    // beside this session's own: a row not offered again is still said.
    void name_standing_refusals();
    void record_sync_ok();
    // The session's key, else the stored one.
    std::expected<std::optional<PersonKey>, std::string> current_key() const;
};

struct SyncState {
    std::mutex mutex;
    SharedSyncState s;
};

class SyncHandler {
public:
    explicit SyncHandler(std::shared_ptr<SyncState> state) : state_(std::move(state)) {}
    bool person_proof_ok(const Hello& ours, const Hello& peer);
    Step on_frame(bool key_phase_over, SyncFrame frame);

private:
    std::shared_ptr<SyncState> state_;
};

// The added lanes a device speaks; those a peer's Hello names; those a
// session between them leaves out (not spoken by both); those this device
// does not speak.
std::vector<std::string> spoken_lanes(const SyncContext& ctx);
std::vector<std::string> named_lanes(const Hello& hello);
LaneNames lanes_left_out(const SyncContext& ctx, const Hello& peer);
LaneNames lanes_unspoken(const SyncContext& ctx);

// The frame's row as the store takes it, or the text of a row that fails
// its check. A lane it does not speak (`unspoken`, or none this build has)
// or one holding a column it does not know is left out and named in
// `refused`; none when no lane is left to take, or the table is not one
// this build syncs (named there too).
std::expected<std::optional<sync::apply::IncomingRow>, std::string> incoming_row(
    const sync_wire::Row& row, std::vector<sync::apply::Refusal>* refused = nullptr, const LaneNames& unspoken = {});
// The row as it travels, without the lanes `left_out` names: their columns
// ride with the key, as the builds before them sent them, and the lanes of
// them the row holds are named in `withheld`.
sync_wire::Row wire_row(const sync::apply::IncomingRow& row, const LaneNames& left_out = {},
                        std::vector<std::string>* withheld = nullptr);
// Whether every lane of the table is one `left_out` names: a table added
// after the peer's build, whose rows and deletions are kept for it, not sent.
bool withheld_whole(const sync::registry::TableSpec& spec, const LaneNames& left_out);

enum class Side : std::uint8_t { dialling, listening };

struct SessionReport {
    // Rows applied and rows sent, or the failure's text.
    std::expected<std::pair<std::int64_t, std::int64_t>, std::string> outcome;
    std::uint64_t bytes_read = 0;
    std::uint64_t bytes_written = 0;
    // What the session did not carry whole, also when it ended well.
    std::vector<std::string> not_sent;
    std::vector<sync::apply::Refusal> refusals;
    std::vector<sync::apply::LeftOutItem> left_out;
    std::vector<sync::apply::Refusal> refused_there;
    std::uint64_t refused_there_count = 0;
};

// The sentence the peer's status keeps when a session refused or left out
// rows, here or on the peer (the page reads its figures back to say it in
// its own language), or none when it carried everything. Rows refused
// for a clock ahead say whose and by about how many days.
std::optional<std::string> incomplete_text(std::size_t refused, const std::vector<sync::apply::LeftOutItem>& left_out,
                                           std::uint64_t refused_there = 0, std::size_t not_unicode_here = 0,
                                           std::int64_t peer_ahead_days = 0, std::int64_t own_ahead_days = 0);

// One whole session over the stream, from the given side, with the link's
// time limits; the stream's send half is finished when it ends, however it
// ends.
SessionReport run_session(const SyncContext& ctx, Side side, std::string_view own_id, std::string_view peer_key,
                          std::vector<std::string> addrs, const Duplex& stream);

}  // namespace tolvar::link::sync_transport
