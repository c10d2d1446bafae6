// The shapes every outbound request shares: one Request value per kind, the
// Transport that performs it, the Sink its answer streams into, and the one
// error byte every failure becomes.
//
// One rule: a failure is a FetchError value, never an exception; its number
// is stable (other subsystems compare and record it).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "models/hub.h"

namespace tolvar::send_manifest {
struct Manifest;
}

namespace tolvar::egress {

enum class FetchError : std::uint8_t {
    OffCatalogueId,
    NonHttpsUrl,
    HostNotAllowed,
    NotInThisBuild,
    ProviderHost,
    NotLocalAddress,
    NameResolvesPublic,
    CrossHostRedirect,
    Network,
    BadRange,
    DiskFull,
    Stopped,
    TimedOut,
    Unreachable,
    Blocked,
    Declined,
    Expired,
    LedgerUnwritable,
};
std::string_view name(FetchError error);

template <class T = void>
using Fetched = std::expected<T, FetchError>;

using models::CatalogueSyncSort;
enum class CatalogueSyncAuthor : std::uint8_t {
    qwen,
    ggml_org,
    unsloth,
    quantiser,  // one individual who publishes quantised files
    lmstudio_community,
    liquid_ai,
    ibm_granite,
    hugging_face_tb,
    mistralai,
    microsoft,
};

using Duration = std::chrono::nanoseconds;

struct CallKind {
    enum class Tag : std::uint8_t { Chat, KeyTest, ModelList, Method };
    Tag tag = Tag::KeyTest;
    bool profile_sent = false;  // Chat
    std::string method;         // Method
    static CallKind chat(bool profile_sent) { return {Tag::Chat, profile_sent, {}}; }
    static CallKind key_test() { return {Tag::KeyTest, false, {}}; }
    static CallKind model_list() { return {Tag::ModelList, false, {}}; }
    static CallKind named(std::string method) { return {Tag::Method, false, std::move(method)}; }
};

struct HttpRequest {
    std::string kind;
    std::string label;
    std::string detail;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> thread_id;
    Duration connect_timeout{};
    Duration response_timeout{};
    Duration read_timeout{};
    // The whole answer's deadline from the request's start; zero for none.
    // A byte now and then (an event stream's keep-alive comments) resets the
    // read timeout, never this.
    Duration total_timeout{};
    CallKind call;
    // The cloud-send manifest of a chat turn, written with its ledger row.
    std::shared_ptr<const send_manifest::Manifest> send_manifest;
    std::uint32_t masked_items = 0;
    bool unmasked = false;
};

// Whether a webhook delivery got an HTTP status, and which; written by the
// gated transport, read by the webhook sender.
struct StatusCell {
    std::mutex lock;
    bool arrived = false;
    std::uint16_t status = 0;
};

struct Destination {
    std::string url;
    std::string host;
    friend bool operator==(const Destination&, const Destination&) = default;
};

namespace req {
struct Download { std::string id; };
struct HubSearch { std::string text; };
// catalogue_id: the lookup of a shipped row's pin, allow-listed like its file.
struct HubRepo { std::string repo; std::optional<std::string> catalogue_id; };
struct CatalogueSync { CatalogueSyncSort sort{}; std::optional<CatalogueSyncAuthor> author; std::uint16_t limit = 100; };
struct Cloud { HttpRequest request; };
struct SupportTicket { std::string body; std::uint32_t masked_items = 0; bool unmasked = false; };
struct CrashReport { std::string text; };
enum class McpStep : std::uint8_t { connect, tool_list, tool_call };
struct Mcp {
    std::string label, url, body;
    std::optional<std::string> authorization, session_id, protocol_version;
    Duration connect_timeout{}, response_timeout{}, read_timeout{}, total_timeout{};
    std::uint32_t masked_items = 0;
    bool unmasked = false;
    McpStep step = McpStep::connect;
};
struct OpenApi { std::string label, url, method, operation, body; Duration connect_timeout{}, response_timeout{}, read_timeout{}; };
struct CodeCall { std::string label, url; Duration connect_timeout{}, response_timeout{}, read_timeout{}; };
struct Webhook {
    std::string label, url, body;
    Duration connect_timeout{}, response_timeout{}, read_timeout{};
    std::string detail;        // the ledger line of this delivery
    std::string consent_text;  // the sentence asked about
    std::shared_ptr<StatusCell> status;
};
struct WebSearch { std::string query; std::optional<std::string> endpoint; };
struct PageFetch { std::string url; };
struct UpdateFeed { std::string version, platform; };
struct UpdatePackage { std::string url; };
struct Connections {};
struct Schedules {};
}  // namespace req

struct Request {
    using Variant = std::variant<req::Download, req::HubSearch, req::HubRepo, req::CatalogueSync, req::Cloud,
                                 req::SupportTicket, req::CrashReport, req::Mcp, req::OpenApi, req::CodeCall,
                                 req::Webhook, req::WebSearch, req::PageFetch, req::UpdateFeed, req::UpdatePackage,
                                 req::Connections, req::Schedules>;
    Variant v;

    template <class T>
    Request(T value) : v(std::move(value)) {}
    template <class T>
    const T* as() const { return std::get_if<T>(&v); }

    // Where it goes, after the checks its kind needs (requests.cpp).
    Fetched<Destination> destination() const;
};

class Sink {
public:
    virtual ~Sink() = default;
    // Once, just before the first body byte (also for an empty body).
    virtual Fetched<> begin(bool resumed, std::optional<std::uint64_t> total) = 0;
    // One non-empty piece of the body.
    virtual Fetched<> chunk(std::string_view bytes) = 0;
    // About to follow a redirect to `to`; default: redirect_hop_allowed.
    virtual Fetched<> redirected(std::string_view to);
    virtual Fetched<> status(std::uint16_t code, std::optional<std::uint64_t> retry_after) {
        (void)code, (void)retry_after;
        return {};
    }
    virtual Fetched<> headers(const std::optional<std::string>& content_type, const std::optional<std::string>& session_id) {
        (void)content_type, (void)session_id;
        return {};
    }
    virtual void search_text(std::string_view text) { (void)text; }
    virtual void page_address(std::string_view url) { (void)url; }
    // Told when a request failed before any of it left this computer: no
    // connection was made. dial_refused: the address about to be dialled
    // was one this request may not reach.
    virtual void not_connected(bool dial_refused) { (void)dial_refused; }
    // Polled while an answer is awaited; true ends the request with Stopped.
    virtual bool stop_requested() const { return false; }
};

class Transport {
public:
    virtual ~Transport() = default;
    virtual Fetched<std::uint64_t> fetch(const Request& request, std::optional<std::uint64_t> resume_from, Sink& sink) = 0;
    virtual Fetched<std::uint64_t> fetch_again(const Request& request, std::optional<std::uint64_t> resume_from,
                                               Sink& sink) {
        return fetch(request, resume_from, sink);
    }
    virtual Fetched<std::uint64_t> fetch_range(const Request& request, std::uint64_t start, std::uint64_t end,
                                               bool already_confirmed, Sink& sink) = 0;
};
using SharedTransport = std::shared_ptr<Transport>;

}  // namespace tolvar::egress
