/*
 * Every path to the inner transport here goes through a consent check and a ledger row. The public
 * fetch functions fill a Call with the mode, position and sink and pass it to dispatch, which
 * recognises the request type, checks its address and prepares the question and the row's wording.
 * It then calls run, which asks the gate, lets a hook rebuild the request from the approved text,
 * opens the row, sends through a counting sink and closes the row with outcome and byte counts.
 * The row is opened before the inner transport is called, so a ledger that cannot be written stops
 * the send. Refusals found before that point are mostly written as rows of their own.
 */
#include "egress/gated.h"

#include <algorithm>

#include <fmt/format.h>

#include "ascii.h"
#include "backup/send_manifest.h"
#include "egress/counting.h"
#include "egress/requests.h"
#include "models/hub.h"
#include "network/deployment.h"
#include "privacy/outbound_mask.h"
#include "settings/view.h"
#include "web_search/mask.h"
#include "web_search/search_target.h"
#include "web_search/target.h"

namespace tolvar::egress {

using network::Admitted;
using network::ConsentReason;
using network::GateRequest;
using network::NetCategory;
using network::NetOutcome;
using network::NetPurpose;
using network::RefusalKind;

// Outside the unnamed namespace: GatedTransport::Call holds one, and a member
// of an unnamed namespace's type in a class of this one warns
// (-Wsubobject-linkage) where the unity build includes this file.
enum class GateFamily : std::uint8_t { Download, Hub, Fixed, Tool, Webhook, Cloud, Web };

namespace {

// Limit for a hub search, counted in characters after trimming: 100 pass, 101 are refused. It is
// applied to the typed words and again to the words that come back from the gate.
constexpr std::size_t most_search_chars = 100;
// Same idea for a web search. The second check runs on the words after masking, because a
// replacement can change their length.
constexpr std::size_t most_web_search_chars = 400;

using Family = GateFamily;

// The caller gets only this coarse error; the gate's finer reason goes into the ledger row that
// run writes. The return after the switch turns a value outside the enum into Blocked, so an
// unknown kind still refuses.
FetchError error_of(RefusalKind kind) {
    switch (kind) {
        case RefusalKind::blocked: return FetchError::Blocked;
        case RefusalKind::declined: return FetchError::Declined;
        case RefusalKind::expired: return FetchError::Expired;
        case RefusalKind::host_not_allowed: return FetchError::HostNotAllowed;
        case RefusalKind::ledger_unwritable: return FetchError::LedgerUnwritable;
    }
    return FetchError::Blocked;
}

// The word ends up in the note of a catalogue request, as in "hub catalogue: featured", so
// changing one changes what new ledger rows say.
std::string_view sync_word(CatalogueSyncSort sort) {
    switch (sort) {
        case CatalogueSyncSort::trending_score: return "featured";
        case CatalogueSyncSort::downloads: return "downloads";
        case CatalogueSyncSort::likes: return "likes";
        case CatalogueSyncSort::last_modified: return "new";
    }
    return "downloads";
}

// The step's name in the note of a tool server row, joined after the label: label "Files" and a
// tool call give "Files, tool call".
std::string_view mcp_step(req::McpStep step) {
    switch (step) {
        case req::McpStep::connect: return "connect";
        case req::McpStep::tool_list: return "tool list";
        case req::McpStep::tool_call: return "tool call";
    }
    return "connect";
}

// The closing words the questions share.
constexpr std::string_view nothing_leaves =
    "None of your conversations, memories or profile leave this device. You can see every send on the Network page.";
// Shared ending of the three tool questions. It differs from the other ending because the
// arguments of an approved call do leave, so it speaks only of chats, memories and documents.
constexpr std::string_view tools_see_nothing =
    "Your chats, memories and documents are not sent. You can see every connection on the Network page.";

// Used for a chat and for a cloud method call, the two cases whose row category stays chat_text.
// The arguments are numbered because the host appears twice, so a plain {} cannot be mixed in.
std::string chat_sentence(std::string_view host, std::string_view label) {
    return fmt::format(
        "This conversation will be sent to {0} ({1}). Your messages, and the memories that match them, are sent to "
        "{0}, which keeps its own copy under its own retention terms. Your private memories and your profile do not "
        "go. You can see every send on the Network page.",
        host, label);
}
// Chosen only when carries_key finds a key in the request; otherwise the question must not claim
// that a key is being checked.
std::string key_test_sentence(std::string_view host, std::string_view label) {
    return fmt::format(
        "A test message (the word \"ping\") will be sent to {} ({}) to check your key. {}", host, label, nothing_leaves);
}
// A server added without a key is tested all the same: the words say what
// the message checks.
std::string keyless_test_sentence(std::string_view host, std::string_view label) {
    return fmt::format(
        "A test message (the word \"ping\") will be sent to {} ({}) to check the server. {}", host, label, nothing_leaves);
}
// Header names are compared in lower case, and a blank value does not count: "AUTHORIZATION" with
// "abc" is a key, "Authorization" with two spaces is not. The result picks the wording of a key
// test's question and nothing else.
bool carries_key(const HttpRequest& request) {
    return std::ranges::any_of(request.headers, [](const auto& header) {
        return ascii::lower(header.first) == "authorization" && !ascii::trim(header.second).empty();
    });
}
// A model list sends no message at all, so it has its own sentence instead of the ping one.
std::string model_list_sentence(std::string_view host, std::string_view label) {
    return fmt::format(
        "A request to list the models will be sent to {} ({}) to check the address. {}", host, label, nothing_leaves);
}
// This one text is used for connecting, listing tools and calling a tool, so it has to be true of
// all three steps.
std::string tool_server_sentence(std::string_view host, std::string_view label) {
    return fmt::format(
        "Tolvar will connect to {0} ({1}), a tool server you are adding. It asks the server for the list of tools it "
        "offers. When a chat uses one of its tools, the arguments of that one call are sent to {0} only after you "
        "approve them, and its answer comes back as data. {2}",
        host, label, tools_see_nothing);
}
std::string imported_api_sentence(std::string_view host, std::string_view label) {
    return fmt::format(
        "Tolvar will connect to {0} ({1}) for an API you imported. When a chat uses one of its operations, the "
        "arguments of that one call are sent to {0} only after you approve them, and its answer comes back as data. {2}",
        host, label, tools_see_nothing);
}
// Takes no label, unlike its neighbours; the label of a code call appears only in the row's note.
std::string code_tool_sentence(std::string_view host) {
    return fmt::format(
        "A script run by the code tool will connect to {0}. Only the request the script makes to {0} is sent, and "
        "its answer comes back as data inside the sandbox. {1}",
        host, tools_see_nothing);
}

}  // namespace

// One request on its way through the gate.
struct GatedTransport::Call {
    // Again is set by fetch_again and Range by fetch_range. Again matters to two request types in
    // dispatch: a pinned download may then use the allow list, and a tool server request goes on
    // without a question. Range selects the inner transport's range call.
    enum class Mode : std::uint8_t { Fetch, Again, Range };
    Mode mode = Mode::Fetch;
    // Empty until dispatch or after_admit sets it. run dereferences it without a check, so a new
    // request type must fill it in one of those two places.
    std::optional<Request> request;  // what goes to the inner transport
    // Borrowed from the caller for the length of the call and never null, as the fetch functions
    // take it by reference.
    Sink* sink = nullptr;
    // Offset to continue from in the Fetch and Again modes; empty means from the beginning. A page
    // fetch ignores it.
    std::optional<std::uint64_t> resume;
    // Read only in Range mode, together with confirmed.
    std::uint64_t start = 0, end = 0;
    bool confirmed = false;

    // Decides in run how bytes are counted, whether the row takes over the final host, and which
    // failures turn the row into a denial.
    Family family = Family::Hub;
    // What the gate is asked about. Its host, purpose and category are also used for the ledger
    // row, including the row of a refusal.
    GateRequest conn;
    // Passed straight to the gate's admit, and without effect when continuing is set.
    bool may_remember = true, use_allow_list = true, masked = false;
    bool continuing = false;  // decided without asking (an MCP session going on)
    // Wins over both the note and the gate's own detail when run picks the row's detail.
    std::optional<std::string> fixed_detail;
    bool detail_is_note = false;
    // Has the row say allowed, not the gate's outcome, when the gate let the request through on a
    // remembered permission.
    bool allowed_if_remembered = false;
    // The words stored in the row; empty for requests that have no search text.
    std::optional<std::string> row_text;
    // Replaces the asked host in the row, for a page whose address was changed in the answer to
    // the question.
    std::optional<std::string> row_host;
    // Selects PageCounting instead of Counting in run. That path reports no status code.
    bool page_wrapper = false;
    // Handed to the counting sink only; the page path does not read it.
    bool no_redirects = false;
    std::string get_url;                // sized with get_request_bytes when set
    std::optional<HttpRequest> posted;  // sized with post_request_bytes
    // Runs after the gate has agreed and before a row exists. A hook that fails must therefore
    // write its own refusal row, since run only passes the error on.
    std::function<Fetched<>(Call&, const Admitted&)> after_admit;
    // Receives the id of the row just opened, for records that hang on that row, such as how many
    // items were masked.
    std::function<void(Call&, const std::string&)> after_begin;
    // May be null, and then run writes no manifest.
    std::shared_ptr<const send_manifest::Manifest> manifest;
    // Shared with the caller of a webhook, who can read from it whether a status arrived.
    std::shared_ptr<StatusCell> status_cell;
};

// Gaps in the switches and the lookup are filled here, so the rest of the class can call them
// without testing for empty functions. The tests read the members, because the parameters have
// already been moved from.
GatedTransport::GatedTransport(SharedTransport inner, std::shared_ptr<network::ConsentGate> gate, Lookup name_lookup,
                               GateSwitches switches)
    : inner_(std::move(inner)), gate_(std::move(gate)), name_lookup_(std::move(name_lookup)), switches_(std::move(switches)) {
    if (!switches_.feature_on) switches_.feature_on = [](launch_flags::LaunchFeature f) { return launch_flags::is_on(f); };
    // Read anew at each call, so a changed setting applies to the next search without rebuilding
    // the transport.
    if (!switches_.send_unmasked) switches_.send_unmasked = [] { return settings::SEND_UNMASKED.load(std::memory_order_relaxed); };
    if (!name_lookup_) name_lookup_ = system_lookup;
}

namespace {

// The row is complete when it is begun: nothing was sent, so no finish follows. The result is
// dropped on purpose of keeping the caller's own error, which is returned whether or not the row
// could be written.
void record_refusal(network::LedgerStore& ledger, const std::string& host, NetCategory category, NetPurpose purpose,
                    ConsentReason reason) {
    (void)ledger.begin({host, purpose, category, NetOutcome::denied, std::string(network::as_str(reason)), std::nullopt});
}

// A name that did not resolve before the question was even asked: the try
// is kept like any other that never connected.
void record_not_connected(network::LedgerStore& ledger, const std::string& host, NetCategory category,
                          NetPurpose purpose) {
    (void)ledger.begin({host, purpose, category, NetOutcome::not_connected, std::nullopt, std::nullopt});
}

// Returns an owning string, so the hooks can capture the words by value instead of holding a view
// into the request.
std::string trimmed(std::string_view text) { return std::string(trim_words(text)); }

}  // namespace

// Expects the address to be checked and conn to be filled. The order is fixed: admission,
// after_admit, row, after_begin, manifest, send, finish. The inner transport's result is returned
// unchanged, so trouble with the ledger after the send does not turn a finished transfer into a
// failure.
Fetched<std::uint64_t> GatedTransport::run(Call& call) {
    auto& ledger = *gate_->ledger();
    network::Admission admission = call.continuing
                                       ? gate_->admit_continuing(call.conn)
                                       : gate_->admit(call.conn, call.may_remember, call.use_allow_list, call.masked);
    // No row has been begun yet, so the refusal gets one of its own with the gate's exact reason.
    if (!admission) {
        record_refusal(ledger, call.conn.host, call.conn.category, call.conn.purpose, admission.error().reason);
        return std::unexpected(error_of(admission.error().kind));
    }
    // Must come before the row is begun, because the hook may set the row's text and host as well
    // as the request to send.
    if (call.after_admit) {
        if (auto ok = call.after_admit(call, *admission); !ok) return std::unexpected(ok.error());
    }

    // First match wins: a pinned download keeps its fixed "hub file" detail, a cloud request shows
    // its note, and a web search shows what the gate reported.
    std::optional<std::string> detail = call.fixed_detail ? call.fixed_detail
                                         : call.detail_is_note ? call.conn.note
                                                               : admission->detail;
    NetOutcome outcome = admission->outcome;
    // Compares the gate's own detail, not the one chosen above, so a pinned download with a fixed
    // detail is still recognised as remembered.
    if (call.allowed_if_remembered && admission->detail == network::as_str(ConsentReason::remembered_permission))
        outcome = NetOutcome::allowed;
    const std::string host = call.row_host.value_or(call.conn.host);
    auto id = ledger.begin({host, call.conn.purpose, call.conn.category, outcome, detail, call.row_text});
    // Without a row the request is dropped here, before any connection is made.
    if (!id) return std::unexpected(FetchError::LedgerUnwritable);
    if (call.after_begin) call.after_begin(call, *id);
    // The manifest is stored under the row's id before the send, so a send that has one cannot
    // happen without its record.
    if (call.manifest) {
        auto written = ledger.db()->with_conn([&](db::Connection& conn) {
            return send_manifest::insert(conn, *call.manifest, *id, host, ledger.now_ms());
        });
        // The row already exists at this point, so it is closed as denied with zero bytes instead
        // of being left open.
        if (!written) {
            (void)ledger.finish(*id, {0, 0, NetOutcome::denied, std::string(network::as_str(ConsentReason::blocked)),
                                      std::nullopt, 0});
            return std::unexpected(FetchError::LedgerUnwritable);
        }
    }

    // Used for sizing the request and by the counting sink: a range counts from its start, a
    // resumed download from its offset, and a plain fetch has none.
    std::optional<std::uint64_t> range_start = call.mode == Call::Mode::Range ? std::optional(call.start) : call.resume;
    Fetched<std::uint64_t> result;
    std::uint64_t received = 0, accepted = 0, hop_bytes = 0;
    std::uint32_t hops = 0;
    std::optional<std::uint16_t> status;
    std::optional<ConsentReason> refused_hop;
    std::string final_host = host;
    bool told_not_connected = false, refused_at_dial = false;
    // A page starts from the beginning whatever resume says, and has a single byte counter, which
    // serves as both received and accepted.
    if (call.page_wrapper) {
        PageCounting wrapper(*call.sink, host);
        result = inner_->fetch(*call.request, std::nullopt, wrapper);
        received = accepted = wrapper.received_bytes;
        hop_bytes = wrapper.hop_request_bytes;
        hops = wrapper.hops;
        refused_hop = wrapper.refusal_reason;
        final_host = wrapper.host;
        told_not_connected = wrapper.never_connected, refused_at_dial = wrapper.refused_at_dial;
    } else {
        // The wrapper stands between the inner transport and the caller's sink. Its counters are
        // read only after the call returns, and it must outlive that call.
        Counting wrapper(*call.sink, host, range_start, call.no_redirects);
        if (call.mode == Call::Mode::Range)
            result = inner_->fetch_range(*call.request, call.start, call.end, call.confirmed, wrapper);
        else
            result = inner_->fetch(*call.request, call.resume, wrapper);
        received = wrapper.received_bytes;
        accepted = wrapper.accepted_bytes;
        hop_bytes = wrapper.hop_request_bytes;
        hops = wrapper.hops;
        status = wrapper.status_code;
        refused_hop = wrapper.refusal_reason;
        final_host = wrapper.host;
        told_not_connected = wrapper.never_connected, refused_at_dial = wrapper.refused_at_dial;
    }
    // Written under the cell's lock because another thread may hold the same cell. A status of 0
    // with arrived false means that no answer came; arrived has to be tested first.
    if (call.status_cell) {
        std::lock_guard lock(call.status_cell->lock);
        call.status_cell->arrived = status.has_value();
        call.status_cell->status = status.value_or(0);
    }

    const Family f = call.family;
    // A try that never left this computer reads the same for every kind:
    // tried and not connected (or refused at the dial), nothing sent or
    // received. One that left keeps what it sent, whatever happened next.
    const bool never_left = !result && !status && hops == 0 && !refused_hop &&
                            (told_not_connected || result.error() == FetchError::Unreachable);
    network::EventFinish finish;
    // Sets outcome and detail together, so a denied row always names its reason.
    auto deny = [&](ConsentReason reason) {
        finish.outcome = NetOutcome::denied;
        finish.detail = std::string(network::as_str(reason));
    };
    // Skipped for a try that never left, so its byte counts and hops keep their defaults and its
    // host is not replaced.
    if (!never_left) {
        // A request with a body or headers of its own is sized from posted; the others are sized
        // as a GET of get_url, including the range when there is one.
        finish.bytes_out = call.posted ? post_request_bytes(*call.posted) : get_request_bytes(call.get_url, range_start);
        // For these two families the requests sent to redirect targets are added: a first request
        // of 300 bytes and hops of 250 give 550.
        if (f == Family::Download || f == Family::Fixed) finish.bytes_out += hop_bytes;
        // These families take the larger counter, so an answer that the sink did not fully accept
        // still counts: received 500 and accepted 300 gives 500 here, but 300 for a download.
        finish.bytes_in =
            (f == Family::Fixed || f == Family::Tool || f == Family::Webhook) ? std::max(received, accepted) : accepted;
        // These families can end on another host than the one asked about, and the finished row
        // names the host they ended on.
        if (f == Family::Download || f == Family::Hub || f == Family::Web) finish.host = final_host;
        finish.redirect_hops = hops;
    }
    // The error is read only when there is no result; asking a successful result for its error is
    // undefined.
    const bool cross = !result && result.error() == FetchError::CrossHostRedirect;
    // The order of this chain matters: the cases that never left come first, so the later ones can
    // assume that something was sent.
    if (never_left && refused_at_dial) {
        // Pages and deliveries may dial public addresses only; a plain
        // request to a local name, addresses of the person's own network.
        const bool public_only = call.request->as<req::PageFetch>() || call.request->as<req::Webhook>();
        deny(public_only ? ConsentReason::not_a_public_address : ConsentReason::not_on_allow_list);
    } else if (never_left) {
        finish.outcome = NetOutcome::not_connected;
    } else if ((f == Family::Download || f == Family::Hub || f == Family::Web) && refused_hop) {
        // The counting sink knows why it refused a hop, so its reason is used instead of the
        // general one.
        deny(*refused_hop);
    } else if (f == Family::Download && !result &&
               (result.error() == FetchError::NonHttpsUrl || result.error() == FetchError::HostNotAllowed || cross)) {
        // Covers a download stopped by its address without the sink naming a reason; any other
        // failure keeps the outcome given at admission.
        deny(ConsentReason::not_on_allow_list);
    } else if (f == Family::Fixed && (refused_hop || cross)) {
        deny(ConsentReason::not_on_allow_list);
    }
    // A request that left and was answered with a redirect keeps its row as
    // sent, with its bytes; the hop not followed is refused in a row of its own.
    const bool refused_hop_after_send =
        !never_left && (f == Family::Cloud || f == Family::Tool || f == Family::Webhook) && cross;
    (void)ledger.finish(*id, finish);
    // The extra row names the host the sink ended on, or the asked host if that is empty. It is
    // written after the first row is finished, so the two stay in order.
    if (refused_hop_after_send)
        record_refusal(ledger, final_host.empty() ? host : final_host, call.conn.category, call.conn.purpose,
                       ConsentReason::not_on_allow_list);
    if (call.manifest)
        (void)ledger.db()->with_conn([&](db::Connection& conn) {
            // Copies the same byte totals to the manifest as to the row, so the two agree. An
            // error is ignored, as the request is already over.
            return send_manifest::set_bytes(conn, *id, finish.bytes_out, finish.bytes_in);
        });
    return result;
}

// Goes through the request types in turn; as<T>() gives null for any other type. A branch fills
// the Call and ends in run, or returns an error before the gate is asked. A type that no branch
// knows is refused at the end.
Fetched<std::uint64_t> GatedTransport::dispatch(Call& call, const Request& request) {
    using namespace req;
    auto& ledger = *gate_->ledger();
    auto unexpected = [](FetchError e) -> Fetched<std::uint64_t> { return std::unexpected(e); };
    // Returns just the host. A non-https address is reported as HostNotAllowed here, while other
    // errors pass through unchanged.
    auto https_or_refused = [](std::string_view url) -> Fetched<std::string> {
        auto target = https_host(url);
        if (!target)
            return std::unexpected(target.error() == FetchError::NonHttpsUrl ? FetchError::HostNotAllowed : target.error());
        return target->first;
    };

    // A hub repository or list: a file request of the model download purpose.
    auto hub_list = [&](const std::string& url, std::string note) -> Fetched<std::uint64_t> {
        // Fails without a ledger row; rows for these requests start in run.
        auto host = https_or_refused(url);
        if (!host) return unexpected(host.error());
        call.family = Family::Hub;
        call.conn.host = *host;
        call.conn.purpose = NetPurpose::model_download;
        call.conn.category = NetCategory::file_request;
        call.conn.note = std::move(note);
        call.get_url = url;
        call.request = request;
        return run(call);
    };

    if (auto* r = request.as<Download>()) {
        // An id with no source is refused before there is a host to write in a row, so no row is
        // made.
        auto source = model_source(r->id);
        if (!source) return unexpected(FetchError::OffCatalogueId);
        call.family = Family::Download;
        call.conn.host = host_of(source->url);
        call.conn.purpose = NetPurpose::model_download;
        call.conn.category = NetCategory::file_request;
        // A pinned file is described by repository and file name, such as "org/model/file.bin",
        // and its note is fixed as the row's detail. Other ids just show the catalogue id.
        if (source->pin) {
            call.conn.note = fmt::format("hub file: {}", r->id);
            call.conn.text = fmt::format("{}/{}", source->pin->repo, source->pin->filename);
            call.fixed_detail = call.conn.note;
        } else {
            call.conn.note = fmt::format("catalogue id: {}", r->id);
        }
        // Checked before the gate so that nobody is asked about an address that would be refused
        // anyway.
        if (auto ok = check_model_url(source->url); !ok) {
            record_refusal(ledger, call.conn.host, NetCategory::file_request, NetPurpose::model_download,
                           ConsentReason::not_on_allow_list);
            return unexpected(ok.error());
        }
        // An unpinned catalogue file may use the allow list. A pinned one may not on its first
        // fetch, but may on fetch_again or on a range that was already confirmed. An unconfirmed
        // range of a pinned file is treated like a first fetch.
        call.use_allow_list = !source->pin || call.mode == Call::Mode::Again ||
                              (call.mode == Call::Mode::Range && call.confirmed);
        call.allowed_if_remembered = true;
        call.get_url = source->url;
        call.request = request;
        return run(call);
    }
    if (auto* r = request.as<HubSearch>()) {
        // The launch switch is tested first, so a build without the feature neither asks nor
        // writes a row.
        if (!switches_.feature_on(launch_flags::LaunchFeature::hub_search)) return unexpected(FetchError::NotInThisBuild);
        std::string words = trimmed(r->text);
        std::size_t n = char_count_lenient(words);
        // Words that are only spaces trim to zero characters and are refused like overlong ones.
        if (n == 0 || n > most_search_chars) return unexpected(FetchError::HostNotAllowed);
        auto host = https_or_refused(hub_search_url(words));
        if (!host) return unexpected(host.error());
        // Tested before the question, so that the person is not asked about a search that could
        // not be recorded.
        if (!ledger.writable()) return unexpected(FetchError::LedgerUnwritable);
        call.family = Family::Hub;
        call.conn = GateRequest{*host, NetPurpose::internet_search, words, std::nullopt, true, std::nullopt,
                                NetCategory::query_text};
        call.allowed_if_remembered = true;
        // The words are captured by value and the ledger by reference. That holds because run
        // calls the hook before dispatch returns.
        call.after_admit = [this, &ledger, words](Call& c, const Admitted& a) -> Fetched<> {
            // The gate may return edited text. If it returns none, the words that were shown are
            // used, and the length is checked again because of the edit.
            std::string final_words = trimmed(a.text.value_or(words));
            if (char_count_lenient(final_words) > most_search_chars) {
                record_refusal(ledger, c.conn.host, c.conn.category, c.conn.purpose, ConsentReason::not_on_allow_list);
                return std::unexpected(FetchError::HostNotAllowed);
            }
            const bool unmasked = switches_.send_unmasked();
            std::string sent = final_words;
            std::uint32_t count = 0;
            if (!unmasked) {
                // The known names are refreshed before the mask is built from them, so a name
                // added since the last search is covered too.
                ledger.refresh_known_names();
                auto mask = outbound_mask::OutboundMask::with_names(outbound_mask::known_names());
                sent = mask.mask_text(final_words);
                // The number of distinct entries in the mask, stored with the row by the hook
                // below.
                count = static_cast<std::uint32_t>(mask.entries().size());
            }
            c.request = Request(HubSearch{sent});
            c.get_url = hub_search_url(sent);
            // The sink is told the words before masking, while the request, its size and the row
            // all use the masked text.
            c.sink->search_text(final_words);
            c.row_text = sent;
            // The count and the flag are captured by value because they are locals of this hook,
            // which has returned by the time after_begin runs.
            c.after_begin = [&ledger, count, unmasked](Call&, const std::string& id) { (void)ledger.record_mask(id, count, unmasked); };
            return {};
        };
        return run(call);
    }
    if (auto* r = request.as<HubRepo>()) {
        // A repository named by a catalogue entry works without the hub search feature; a freely
        // chosen one needs it.
        if (!r->catalogue_id && !switches_.feature_on(launch_flags::LaunchFeature::hub_search))
            return unexpected(FetchError::NotInThisBuild);
        // The name becomes part of the address, so it is validated before the address is built.
        if (!models::hub::valid_repo(r->repo)) return unexpected(FetchError::OffCatalogueId);
        return hub_list(hub_repo_url(r->repo), r->catalogue_id ? fmt::format("catalogue pin: {}", *r->catalogue_id)
                                                               : fmt::format("hub repo: {}", r->repo));
    }
    if (auto* r = request.as<CatalogueSync>()) {
        std::string url = catalogue_sync_url(r->sort, r->author, r->limit);
        if (auto ok = check_model_url(url); !ok) return unexpected(ok.error());
        return hub_list(url, r->author ? fmt::format("hub catalogue: {} ({})", author_text(*r->author), sync_word(r->sort))
                                       : fmt::format("hub catalogue: {}", sync_word(r->sort)));
    }
    // Both have a destination of their own and share the Fixed family, and the row shows the note
    // as its detail.
    if (request.as<SupportTicket>() || request.as<CrashReport>()) {
        call.family = Family::Fixed;
        call.detail_is_note = true;
        if (auto* r = request.as<SupportTicket>()) {
            call.posted = support_request(r->body, r->masked_items, r->unmasked);
            call.conn.purpose = NetPurpose::support_ticket;
            call.conn.category = NetCategory::query_text;
            call.conn.note = "support ticket";
            // Items and flag are copied into the hook, so it does not depend on the ticket
            // request.
            call.after_begin = [&ledger, items = r->masked_items, unmasked = r->unmasked](Call&, const std::string& id) {
                (void)ledger.record_mask(id, items, unmasked);
            };
        } else {
            call.posted = crash_report_request(request.as<CrashReport>()->text);
            call.conn.purpose = NetPurpose::crash_report;
            call.conn.category = NetCategory::none;
            call.conn.note = "crash report";
        }
        // The host is taken from the built request, so the question and the row name the address
        // that the size was worked out for.
        auto host = https_host(call.posted->url);
        if (!host) return unexpected(host.error());
        call.conn.host = host->first;
        call.request = request;
        return run(call);
    }
    if (request.as<UpdateFeed>() || request.as<UpdatePackage>()) {
        bool package = request.as<UpdatePackage>() != nullptr;
        auto dest = request.destination();
        // A refused package leaves a row because its address came with the request; a refused feed
        // returns the error alone.
        if (!dest) {
            if (package)
                record_refusal(ledger, host_of(request.as<UpdatePackage>()->url), NetCategory::file_request,
                               NetPurpose::update_check, ConsentReason::not_on_allow_list);
            return unexpected(dest.error());
        }
        call.family = Family::Fixed;
        call.detail_is_note = true;
        // Set so the counting sink treats a redirect as not to be followed.
        call.no_redirects = true;
        call.conn.host = dest->host;
        call.conn.purpose = NetPurpose::update_check;
        call.conn.category = package ? NetCategory::file_request : NetCategory::none;
        call.conn.note = "no-ask mode";
        call.get_url = dest->url;
        call.request = request;
        return run(call);
    }
    if (request.as<Connections>() || request.as<Schedules>()) {
        bool connections = request.as<Connections>() != nullptr;
        call.family = Family::Fixed;
        // These two have no address at this level, so the word itself stands where other rows have
        // a host name.
        call.conn.host = connections ? "connections" : "schedules";
        call.conn.purpose = connections ? NetPurpose::connections : NetPurpose::schedules;
        call.conn.category = NetCategory::none;
        call.request = request;
        return run(call);
    }
    if (auto* r = request.as<Cloud>()) {
        const HttpRequest& rec = r->request;
        // The address is resolved and judged before the question, so the person is not asked about
        // a server that cannot be used.
        auto checked = check_address(rec.url, name_lookup_, CheckMode::Fetch);
        if (!checked) {
            const NetCategory category = rec.call.tag == CallKind::Tag::Chat || rec.call.tag == CallKind::Tag::Method
                                             ? NetCategory::chat_text
                                             : NetCategory::none;
            // A name that does not resolve is recorded as not connected and not as a refusal:
            // nobody and no rule turned it down.
            if (checked.error() == FetchError::Unreachable)
                record_not_connected(ledger, host_of(rec.url), category, NetPurpose::cloud_provider);
            else
                record_refusal(ledger, host_of(rec.url), NetCategory::chat_text, NetPurpose::cloud_provider,
                               ConsentReason::not_on_allow_list);
            return unexpected(checked.error());
        }
        call.family = Family::Cloud;
        call.detail_is_note = true;
        call.no_redirects = true;
        call.conn.host = checked->host;
        call.conn.purpose = NetPurpose::cloud_provider;
        call.conn.category = NetCategory::chat_text;
        call.conn.thread_id = rec.thread_id;
        // Starts from the chat_text category and lasting permission set above; the two test cases
        // change both.
        switch (rec.call.tag) {
            case CallKind::Tag::Chat:
                call.conn.note = fmt::format("{}, {}, {}", rec.label, rec.detail,
                                             rec.call.profile_sent ? "profile sent" : "profile not sent");
                call.conn.text = chat_sentence(checked->host, rec.label);
                break;
            // A test of the server sends the word "ping" or asks for its list
            // of models: nothing of the person's goes out, and the row says so.
            case CallKind::Tag::KeyTest:
                call.conn.category = NetCategory::none;
                call.conn.note = fmt::format("{}, key test", rec.label);
                call.conn.text = carries_key(rec) ? key_test_sentence(checked->host, rec.label)
                                                  : keyless_test_sentence(checked->host, rec.label);
                // Agreeing to a test must not become a standing permission for the same host,
                // where later requests carry chat text.
                call.may_remember = false;
                break;
            case CallKind::Tag::ModelList:
                call.conn.category = NetCategory::none;
                call.conn.note = fmt::format("{}, key test", rec.label);
                call.conn.text = model_list_sentence(checked->host, rec.label);
                call.may_remember = false;
                break;
            case CallKind::Tag::Method:
                call.conn.note = fmt::format("{}, {}", rec.label, rec.call.method);
                call.conn.text = chat_sentence(checked->host, rec.label);
                break;
        }
        // A copy for sizing the request; what is sent is call.request.
        call.posted = rec;
        call.manifest = rec.send_manifest;
        call.after_begin = [&ledger, items = rec.masked_items, unmasked = rec.unmasked](Call&, const std::string& id) {
            (void)ledger.record_mask(id, items, unmasked);
        };
        call.request = request;
        return run(call);
    }
    if (request.as<Mcp>() || request.as<OpenApi>() || request.as<CodeCall>() || request.as<Webhook>()) {
        std::string url, label;
        NetPurpose purpose{};
        NetCategory category = NetCategory::tool_call;
        // Decides two things below: whether the lookup given to the constructor is used, and
        // whether a name that does not resolve is recorded as not connected.
        bool named_lookup = false;
        if (auto* m = request.as<Mcp>()) {
            url = m->url, label = m->label, purpose = NetPurpose::mcp_server, named_lookup = true;
            // Connecting and listing tools carry no arguments, so only a real call is marked as a
            // tool call.
            category = m->step == McpStep::tool_call ? NetCategory::tool_call : NetCategory::none;
            call.posted = mcp_request(*m);
        } else if (auto* o = request.as<OpenApi>()) {
            url = o->url, label = o->label, purpose = NetPurpose::openapi_call;
            call.posted = openapi_request(*o);
        } else if (auto* c = request.as<CodeCall>()) {
            url = c->url, label = c->label, purpose = NetPurpose::code_call;
            call.posted = code_request(*c);
        } else {
            // Not null: the outer condition admits four types and the other three are ruled out
            // above.
            auto* w = request.as<Webhook>();
            url = w->url, label = w->label, purpose = NetPurpose::webhook, named_lookup = true;
            category = NetCategory::none;
            call.posted = webhook_request(*w);
            // Lets the sender of the webhook see the status after run has written it.
            call.status_cell = w->status;
        }
        // The explicit Lookup gives both arms of the conditional the same type; a bare function
        // name would not match the member.
        auto checked = check_address(url, named_lookup ? name_lookup_ : Lookup(system_lookup), CheckMode::Fetch);
        if (!checked) {
            if (named_lookup && checked.error() == FetchError::Unreachable)
                record_not_connected(ledger, host_of(url), request.as<Webhook>() ? NetCategory::event_notice : category,
                                     purpose);
            else
                record_refusal(ledger, host_of(url), category, purpose, ConsentReason::not_on_allow_list);
            return unexpected(checked.error());
        }
        call.family = Family::Tool;
        call.detail_is_note = true;
        call.no_redirects = true;  // the redirect's target is recorded, never followed
        call.conn.host = checked->host;
        call.conn.purpose = purpose;
        call.conn.category = category;
        if (auto* m = request.as<Mcp>()) {
            call.conn.note = fmt::format("{}, {}", label, mcp_step(m->step));
            call.conn.text = tool_server_sentence(checked->host, label);
            // A tool server session continued through fetch_again is admitted without a question;
            // a first fetch still asks.
            call.continuing = call.mode == Call::Mode::Again;
            call.after_begin = [&ledger, items = m->masked_items, unmasked = m->unmasked](Call&, const std::string& id) {
                (void)ledger.record_mask(id, items, unmasked);
            };
        } else if (auto* o = request.as<OpenApi>()) {
            call.conn.note = fmt::format("{}, {}", label, o->operation);
            call.conn.text = imported_api_sentence(checked->host, label);
        } else if (request.as<CodeCall>()) {
            call.conn.note = fmt::format("{}, {}", label, host_of(url));
            call.conn.text = code_tool_sentence(checked->host);
        } else {
            auto* w = request.as<Webhook>();
            // The address check can accept plain http, but a webhook requires https, so it is
            // refused here with a row of its own.
            if (checked->plain_http) {
                record_refusal(ledger, checked->host, NetCategory::none, purpose, ConsentReason::not_on_allow_list);
                return unexpected(FetchError::NonHttpsUrl);
            }
            // Overrides the Tool family and category set for the whole group, so these lines must
            // stay after the common ones.
            call.family = Family::Webhook;
            call.conn.note = w->detail;
            call.conn.text = w->consent_text;
            call.conn.category = NetCategory::event_notice;
        }
        call.request = request;
        return run(call);
    }
    if (auto* r = request.as<WebSearch>()) {
        std::string words = trimmed(r->query);
        if (!switches_.feature_on(launch_flags::LaunchFeature::web_search)) return unexpected(FetchError::NotInThisBuild);
        // Refusal rows need a host before the person's own endpoint has been read, so they name
        // the default search host. The dereference relies on the default target being valid.
        const std::string refusal_host = web_search::search_target(std::nullopt)->host;
        auto refuse = [&](ConsentReason reason, FetchError error) {
            record_refusal(ledger, refusal_host, NetCategory::query_text, NetPurpose::web_search, reason);
            return unexpected(error);
        };
        // Two different failures: no value means the setting could not be read, a false value
        // means that web search is turned off. Only the second leaves a row.
        auto enabled = ledger.web_search_enabled();
        if (!enabled) return unexpected(FetchError::LedgerUnwritable);
        if (!*enabled) return refuse(ConsentReason::turned_off_in_settings, FetchError::HostNotAllowed);
        std::size_t n = char_count_lenient(words);
        if (n == 0 || n > most_web_search_chars) return refuse(ConsentReason::not_on_allow_list, FetchError::HostNotAllowed);
        auto unmasked = ledger.web_search_unmasked();
        if (!unmasked) return unexpected(FetchError::LedgerUnwritable);
        const bool masking = !*unmasked;
        std::string shown = words;
        bool replaced = false;
        if (masking) {
            // Masked before the question, so the person sees the words as they would be sent. If
            // masking leaves nothing, the search is refused without asking.
            auto m = web_search::mask::mask_text(words, true);
            if (m.nothing_left()) return refuse(ConsentReason::nothing_left_to_search, FetchError::HostNotAllowed);
            shown = m.text;
            replaced = m.replaced > 0;
        }
        auto endpoint = ledger.web_search_endpoint();
        if (!endpoint) return unexpected(FetchError::LedgerUnwritable);
        // An empty endpoint setting selects the default target; a set one is checked, and refused
        // with a row if it does not pass.
        auto target = web_search::search_target(*endpoint ? std::optional<std::string_view>(**endpoint) : std::nullopt);
        if (!target) return refuse(ConsentReason::not_on_allow_list, target.error());
        if (!ledger.writable()) return unexpected(FetchError::LedgerUnwritable);
        call.family = Family::Web;
        call.conn = GateRequest{target->host, NetPurpose::web_search, shown, std::nullopt, true, std::nullopt,
                                NetCategory::query_text};
        // With neither remembering nor the allow list, an earlier yes does not stand in for an
        // answer to this search.
        call.may_remember = false;
        call.use_allow_list = false;
        // True only when something was replaced, not merely because masking is on.
        call.masked = replaced;
        std::optional<std::string> endpoint_url;
        // Left empty when the target equals the default address, so the request then carries no
        // endpoint of its own.
        if (*endpoint && target->url != web_search_address()) endpoint_url = target->url;
        call.after_admit = [&ledger, shown, masking, endpoint_url, refusal_host](Call& c, const Admitted& a) -> Fetched<> {
            std::string final_words = trimmed(a.text.value_or(shown));
            if (masking) {
                // Masked a second time because the person may have typed new names while editing
                // the shown words.
                auto m = web_search::mask::mask_text(final_words, false);
                if (m.nothing_left()) {
                    record_refusal(ledger, refusal_host, NetCategory::query_text, NetPurpose::web_search,
                                   ConsentReason::nothing_left_to_search);
                    return std::unexpected(FetchError::HostNotAllowed);
                }
                final_words = m.text;
            }
            // Counted after the second masking, so the limit applies to the text that is really
            // sent.
            std::size_t count = char_count_lenient(final_words);
            if (count == 0 || count > most_web_search_chars) {
                record_refusal(ledger, refusal_host, NetCategory::query_text, NetPurpose::web_search,
                               ConsentReason::not_on_allow_list);
                return std::unexpected(FetchError::HostNotAllowed);
            }
            c.sink->search_text(final_words);
            c.row_text = final_words;
            c.request = Request(WebSearch{final_words, endpoint_url});
            // Built from the same words and endpoint as the request above; if the two differ, the
            // row's byte count is wrong.
            c.posted = web_search_request(final_words, endpoint_url);
            return {};
        };
        return run(call);
    }
    if (auto* r = request.as<PageFetch>()) {
        if (!switches_.feature_on(launch_flags::LaunchFeature::web_search)) return unexpected(FetchError::NotInThisBuild);
        std::string address = trimmed(r->url);
        auto refuse = [&](const std::string& host, ConsentReason reason, FetchError error) {
            record_refusal(ledger, host, NetCategory::query_text, NetPurpose::page_fetch, reason);
            return unexpected(error);
        };
        auto enabled = ledger.web_search_enabled();
        if (!enabled) return unexpected(FetchError::LedgerUnwritable);
        // The host is read from the address for the row only; the address itself has not been
        // checked yet.
        if (!*enabled) return refuse(host_of(address), ConsentReason::turned_off_in_settings, FetchError::HostNotAllowed);
        // No address yet: the question asks the person for one, and the
        // edited answer is checked like any other before it is fetched.
        std::string host;
        if (!address.empty()) {
            auto target = web_search::target::page_target(address);
            if (!target) return refuse(host_of(address), target.error().reason, target.error().error);
            host = target->host;
        }
        auto unmasked = ledger.web_search_unmasked();
        if (!unmasked) return unexpected(FetchError::LedgerUnwritable);
        const bool masking = !*unmasked;
        std::string shown = address;
        bool replaced = false;
        // The question shows the masked address, while the host was taken from the unmasked one.
        if (masking) {
            auto m = web_search::mask::mask_url(address);
            shown = m.text;
            replaced = m.replaced > 0;
        }
        if (!ledger.writable()) return unexpected(FetchError::LedgerUnwritable);
        call.family = Family::Web;
        call.page_wrapper = true;
        // The host may be empty here, when no address was given and the question has to ask for
        // one.
        call.conn = GateRequest{host, NetPurpose::page_fetch, shown, std::nullopt, true, std::nullopt,
                                NetCategory::query_text};
        call.may_remember = false;
        call.use_allow_list = false;
        call.masked = replaced;
        call.after_admit = [&ledger, shown, masking](Call& c, const Admitted& a) -> Fetched<> {
            auto refused = [&](const std::string& host, ConsentReason reason, FetchError error) -> Fetched<> {
                record_refusal(ledger, host, NetCategory::query_text, NetPurpose::page_fetch, reason);
                return std::unexpected(error);
            };
            std::string final_url = trimmed(a.text.value_or(shown));
            // Tested before and after masking: the first catches an empty answer, the second an
            // address of which masking leaves nothing.
            if (final_url.empty()) return refused(c.conn.host, ConsentReason::not_on_allow_list, FetchError::HostNotAllowed);
            if (masking) final_url = web_search::mask::mask_url(final_url).text;
            if (final_url.empty()) return refused(c.conn.host, ConsentReason::not_on_allow_list, FetchError::HostNotAllowed);
            // The answer may name another page than the one first checked, so the full check is
            // repeated on the final address.
            auto page = web_search::target::page_target(final_url);
            if (!page) return refused(host_of(final_url), page.error().reason, page.error().error);
            c.sink->page_address(final_url);
            // The row then names the host of the final page, not the one the question was asked
            // for.
            c.row_host = page->host;
            c.request = Request(PageFetch{final_url});
            c.get_url = final_url;
            return {};
        };
        return run(call);
    }
    // Reached by a request type with no branch above. It is refused without asking, so a new type
    // stays closed until it gets a branch.
    return unexpected(FetchError::HostNotAllowed);
}

// The Call lives on the stack and holds a pointer to the sink, which is enough because dispatch
// finishes before this returns.
Fetched<std::uint64_t> GatedTransport::fetch(const Request& request, std::optional<std::uint64_t> resume_from, Sink& sink) {
    Call call;
    call.sink = &sink;
    call.resume = resume_from;
    return dispatch(call, request);
}

// Differs from fetch only in its mode, which matters to downloads and tool servers; for other
// requests the two behave the same.
Fetched<std::uint64_t> GatedTransport::fetch_again(const Request& request, std::optional<std::uint64_t> resume_from,
                                                   Sink& sink) {
    Call call;
    call.mode = Call::Mode::Again;
    call.sink = &sink;
    call.resume = resume_from;
    return dispatch(call, request);
}

Fetched<std::uint64_t> GatedTransport::fetch_range(const Request& request, std::uint64_t start, std::uint64_t end,
                                                   bool already_confirmed, Sink& sink) {
    // Ranges exist for model downloads only. Other types are turned away before the gate and the
    // ledger, so no row is written.
    if (!request.as<req::Download>()) return std::unexpected(FetchError::BadRange);
    Call call;
    call.mode = Call::Mode::Range;
    call.sink = &sink;
    call.start = start;
    call.end = end;
    call.confirmed = already_confirmed;
    return dispatch(call, request);
}

}  // namespace tolvar::egress
