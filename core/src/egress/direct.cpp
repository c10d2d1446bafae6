#include "egress/direct.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "egress/address.h"
#include "egress/requests.h"
#include "network/vocab.h"
#include "web_search/target.h"

namespace tolvar::egress {

// Outside the unnamed namespace: DirectTransport::Impl keeps a pool of them,
// and a member of an unnamed namespace's type in a class of this one warns
// (-Wsubobject-linkage) where the unity build includes this file.
struct CurlHandle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    CurlHandle() : multi(curl_multi_init()), easy(curl_easy_init()) {
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 2L);
    }
    ~CurlHandle() {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;
};

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t download_pool_size = 32;
constexpr auto final_address_life = std::chrono::seconds(600);

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool printable(std::string_view text) {
    for (unsigned char c : text)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = std::uint64_t(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

struct Seam {
    std::string connect_to;  // ":443:127.0.0.1:PORT": every https connection
    std::string ca_file;
    std::optional<IpAddress> address;
    std::uint16_t port = 0;  // only the hub itself is let past a dial rule
};

// Read again whenever the variables change, so one test program can point
// its transports at one server after another.
std::shared_ptr<const Seam> test_seam() {
#if TOLVAR_TEST_HOOKS
    static std::mutex lock;
    static std::string hub_seen, ca_seen;
    static std::shared_ptr<const Seam> seam;
    std::lock_guard hold(lock);
    const char* hub_env = std::getenv("TOLVAR_TEST_HUB");
    const char* ca_env = std::getenv("TOLVAR_TEST_CA_FILE");
    std::string hub = hub_env ? hub_env : "", ca = ca_env ? ca_env : "";
    if (hub == hub_seen && ca == ca_seen) return seam;
    hub_seen = hub, ca_seen = ca, seam = nullptr;
    std::string_view text = hub;
    std::size_t colon = text.rfind(':');
    if (text.empty() || colon == std::string_view::npos) return nullptr;
    auto s = std::make_shared<Seam>();
    s->connect_to = ":443:" + hub;
    s->address = parse_ip(text.substr(0, colon));
    s->port = static_cast<std::uint16_t>(std::atoi(std::string(text.substr(colon + 1)).c_str()));
    s->ca_file = ca;
    seam = std::move(s);
    return seam;
#else
    return nullptr;
#endif
}

// Which column of the failure table a call maps by.
enum class Column : std::uint8_t { RangeGet, PlainGet, SendHttp };

using Handle = CurlHandle;

struct Answer {
    long status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased, last value kept
    std::optional<std::string> header(const std::string& name) const {
        auto it = headers.find(name);
        if (it == headers.end()) return std::nullopt;
        return it->second;
    }
};

// One request on the wire and what it produced.
struct Exchange {
    Sink* sink = nullptr;
    Answer answer;
    bool headers_done = false;
    bool started = false;
    bool discard_body = false;  // a redirect's body, or the answer is being refused
    std::function<Fetched<>(const Answer&)> on_start;
    std::optional<FetchError> error;
    std::uint64_t bytes = 0;
    DialRule rule = DialRule::System;
    bool dial_refused = false;
    long request_bytes = 0;  // what curl wrote of the request; 0: nothing left
    Clock::time_point last_byte{};
    bool timed_out_headers = false;
    bool timed_out_read = false;
    bool stalled = false;
    std::shared_ptr<const Seam> seam;  // the one this exchange was set up with
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        ex.answer = Answer{};
        std::size_t sp = line.find(' ');
        if (sp != std::string_view::npos) ex.answer.status = std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line.empty()) {
        if (ex.answer.status >= 200) {
            ex.headers_done = true;
            ex.discard_body = is_redirect(ex.answer.status);
        }
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        ex.answer.headers[network::ascii_lower(line.substr(0, colon))] = std::string(value);
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    std::size_t n = size * count;
    ex.last_byte = Clock::now();
    if (ex.discard_body || n == 0) return n;
    if (!ex.started) {
        ex.started = true;
        if (auto ok = ex.on_start(ex.answer); !ok) {
            ex.error = ok.error();
            return 0;
        }
    }
    if (auto ok = ex.sink->chunk(std::string_view(data, n)); !ok) {
        ex.error = ok.error();
        return 0;
    }
    ex.bytes += n;
    return n;
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto& ex = *static_cast<Exchange*>(user);
    IpAddress ip;
    std::uint16_t port = 0;
    if (address->family == AF_INET) {
        std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(&address->addr)->sin_addr, 4);
        port = ntohs(reinterpret_cast<sockaddr_in*>(&address->addr)->sin_port);
    } else if (address->family == AF_INET6) {
        ip.v6 = true;
        std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(&address->addr)->sin6_addr, 16);
        port = ntohs(reinterpret_cast<sockaddr_in6*>(&address->addr)->sin6_port);
    } else {
        ex.dial_refused = true;
        return CURL_SOCKET_BAD;
    }
    const Seam* seam = ex.seam.get();
    bool seam_address = seam && seam->address && seam->address->v6 == ip.v6 && seam->address->bytes == ip.bytes &&
                        seam->port == port;
    if (!seam_address && judge_dial(ex.rule, ip)) {
        ex.dial_refused = true;
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype, address->protocol);
}

struct FinalAddresses {
    std::mutex lock;
    std::map<std::string, std::pair<std::string, Clock::time_point>> entries;
};
FinalAddresses& final_addresses() {
    static FinalAddresses map;
    return map;
}

}  // namespace

void forget_final_addresses() {
    std::lock_guard lock(final_addresses().lock);
    final_addresses().entries.clear();
}

struct DirectTransport::Impl {
    DirectLimits limits;
    MonotonicClock clock;
    std::mutex pool_lock;
    std::vector<std::unique_ptr<Handle>> pool;

    Clock::time_point now() const { return clock ? clock() : Clock::now(); }

    std::unique_ptr<Handle> take() {
        {
            std::lock_guard lock(pool_lock);
            if (!pool.empty()) {
                auto h = std::move(pool.back());
                pool.pop_back();
                return h;
            }
        }
        return std::make_unique<Handle>();
    }
    void give_back(std::unique_ptr<Handle> h) {
        std::lock_guard lock(pool_lock);
        if (pool.size() < download_pool_size) pool.push_back(std::move(h));
    }

    struct Setup {
        std::string url;
        std::optional<std::string> range;  // "bytes=…"
        bool plain_http = false;
        DialRule rule = DialRule::System;
        Duration connect{}, headers{};
        std::optional<Duration> read;
        std::optional<Duration> total;  // the whole answer's deadline
        long buffer = 512 * 1024;
        const HttpRequest* record = nullptr;
        bool reuse = true;
    };

    // Runs one request; the CURLcode, or CURLE_OK.
    CURLcode perform(Handle& h, const Setup& s, Exchange& ex) {
        CURL* e = h.easy;
        curl_easy_reset(e);
        curl_easy_setopt(e, CURLOPT_URL, s.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, s.plain_http ? "http" : "https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(std::chrono::duration_cast<std::chrono::milliseconds>(s.connect).count()));
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, s.buffer);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &ex);
        curl_easy_setopt(e, CURLOPT_USERAGENT, "Tolvar");
        if (!s.reuse) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        curl_slist* connect_to = nullptr;
        ex.seam = test_seam();
        if (const Seam* seam = ex.seam.get()) {
            connect_to = curl_slist_append(connect_to, seam->connect_to.c_str());
            curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to);
            if (!seam->ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, seam->ca_file.c_str());
        }
        curl_slist* headers = nullptr;
        if (s.range) headers = curl_slist_append(headers, ("Range: " + *s.range).c_str());
        if (s.record) {
            const HttpRequest& r = *s.record;
            for (const auto& [name, value] : r.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
            headers = curl_slist_append(headers, "Expect:");
            std::string method = "POST";
            switch (r.call.tag) {
                case CallKind::Tag::Chat:
                case CallKind::Tag::KeyTest: break;
                case CallKind::Tag::ModelList: method = "GET"; break;
                case CallKind::Tag::Method:
                    if (r.call.method == "GET" || r.call.method == "PUT" || r.call.method == "HEAD" ||
                        r.call.method == "PATCH" || r.call.method == "DELETE")
                        method = r.call.method;
                    break;
            }
            if (method == "GET") {
                curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
            } else if (method == "HEAD") {
                curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
            } else if (method == "DELETE") {
                curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
            } else {
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body.size()));
                if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
            }
        }
        if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
        ex.rule = s.rule;

        curl_multi_add_handle(h.multi, e);
        const auto start = now();
        ex.last_byte = Clock::now();
        auto poll_ms = int(std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(limits.stop_poll).count()));
        CURLcode result = CURLE_OK;
        bool aborted = false;
        for (;;) {
            int running = 0;
            if (curl_multi_perform(h.multi, &running) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            if (!running) break;
            curl_multi_poll(h.multi, nullptr, 0, poll_ms, nullptr);
            if (ex.sink->stop_requested()) {
                ex.error = FetchError::Stopped;
                aborted = true;
                break;
            }
            auto t = Clock::now();
            if (s.total && now() - start > *s.total) {
                ex.timed_out_read = true;
                aborted = true;
                break;
            }
            if (!ex.headers_done) {
                if (now() - start > s.headers) {
                    ex.timed_out_headers = true;
                    aborted = true;
                    break;
                }
            } else if (s.read && *s.read > Duration::zero()) {
                if (t - ex.last_byte > *s.read) {
                    ex.timed_out_read = true;
                    aborted = true;
                    break;
                }
            } else if (t - ex.last_byte > limits.stall) {
                ex.stalled = true;
                aborted = true;
                break;
            }
        }
        if (!aborted) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(h.multi, &left))
                if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        } else {
            result = CURLE_ABORTED_BY_CALLBACK;
        }
        curl_easy_getinfo(e, CURLINFO_REQUEST_SIZE, &ex.request_bytes);
        curl_multi_remove_handle(h.multi, e);
        if (aborted) {
            // A half-read connection may not serve the next request.
            curl_multi_cleanup(h.multi);
            h.multi = curl_multi_init();
            curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, 2L);
        }
        curl_slist_free_all(headers);
        curl_slist_free_all(connect_to);
        return result;
    }

    // The FetchError of a failed call, by the column of its caller.
    static FetchError failure(CURLcode code, const Exchange& ex, Column column, CURL* e) {
        if (ex.error) return *ex.error;
        if (ex.timed_out_headers) return column == Column::RangeGet ? FetchError::Network : FetchError::TimedOut;
        if (ex.timed_out_read) return FetchError::TimedOut;
        if (ex.stalled) return FetchError::Network;
        if (ex.dial_refused && ex.rule == DialRule::PublicOnly)
            return column == Column::PlainGet ? FetchError::Network : FetchError::HostNotAllowed;
        if (column == Column::RangeGet) return FetchError::Network;
        switch (code) {
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_CONNECT: return FetchError::Unreachable;
            case CURLE_OPERATION_TIMEDOUT: {
                double connect = 0;
                curl_easy_getinfo(e, CURLINFO_CONNECT_TIME, &connect);
                return connect == 0 ? FetchError::Unreachable : FetchError::TimedOut;
            }
            default: return FetchError::Network;
        }
    }

    // A failed exchange that wrote nothing of its request and heard nothing
    // back never left this computer; the sink learns so, whatever the error.
    static void tell_if_not_connected(const Exchange& ex, Sink& sink) {
        if (ex.request_bytes <= 0 && ex.answer.status == 0) sink.not_connected(ex.dial_refused);
    }

    // One GET of url on the download (or page) client; the answer's status
    // and headers, the body streamed through on_start/chunk unless redirect.
    Fetched<std::uint64_t> range_get(const std::string& url, const std::optional<std::string>& range, DialRule rule,
                                     Sink& sink, Exchange& ex, const std::function<Fetched<>(const Answer&)>& on_start,
                                     Column column) {
        Setup s;
        s.url = url;
        s.range = range;
        s.rule = rule;
        s.connect = limits.connect;
        s.headers = limits.headers;
        s.reuse = rule != DialRule::PublicOnly;
        ex.sink = &sink;
        ex.on_start = on_start;
        auto h = take();
        CURLcode code = perform(*h, s, ex);
        if (code == CURLE_OK && !ex.error && !ex.answer.status) code = CURLE_RECV_ERROR;
        if (code == CURLE_OK && !ex.error && !ex.discard_body && !ex.started) {
            ex.started = true;
            if (auto ok = on_start(ex.answer); !ok) ex.error = ok.error();
        }
        bool fine = code == CURLE_OK && !ex.error;
        FetchError why = fine ? FetchError::Network : failure(code, ex, column, h->easy);
        if (rule != DialRule::PublicOnly) give_back(std::move(h));
        if (!fine) {
            tell_if_not_connected(ex, sink);
            return std::unexpected(why);
        }
        return ex.bytes;
    }

    static std::function<Fetched<>(const Answer&)> response_reader(Sink& sink, std::optional<std::uint64_t> start,
                                                                   bool strict) {
        return [&sink, start, strict](const Answer& a) -> Fetched<> {
            if (a.status == 200) {
                if (strict) return std::unexpected(FetchError::BadRange);
                std::optional<std::uint64_t> total;
                if (auto length = a.header("content-length"); length && printable(*length)) total = parse_u64(*length);
                return sink.begin(false, total);
            }
            if (a.status == 206) {
                auto range = a.header("content-range");
                if (!range || !printable(*range) || !range->starts_with("bytes ")) return std::unexpected(FetchError::BadRange);
                std::string_view rest = std::string_view(*range).substr(6);
                std::size_t slash = rest.find('/');
                std::string_view span = rest.substr(0, slash);
                auto first = parse_u64(span.substr(0, span.find('-')));
                if (!start || !first || *first != *start) return std::unexpected(FetchError::BadRange);
                std::optional<std::uint64_t> total;
                if (slash != std::string_view::npos) total = parse_u64(rest.substr(slash + 1));
                if (slash != std::string_view::npos && rest.substr(slash + 1).starts_with('+')) total = std::nullopt;
                return sink.begin(true, total);
            }
            if (a.status == 416) return std::unexpected(FetchError::BadRange);
            // The sink learns why the host refused, e.g. a file it does not have.
            if (a.status >= 400)
                if (auto ok = sink.status(static_cast<std::uint16_t>(a.status), std::nullopt); !ok) return ok;
            return std::unexpected(FetchError::Network);
        };
    }

    Fetched<std::uint64_t> follow_get(const std::string& url, std::optional<std::uint64_t> start,
                                      std::optional<std::uint64_t> end, bool strict, DialRule rule, Sink& sink) {
        std::optional<std::string> range;
        if (start) range = end ? "bytes=" + std::to_string(*start) + "-" + std::to_string(*end)
                               : "bytes=" + std::to_string(*start) + "-";
        std::string current = url;
        for (int hops = 0;; ++hops) {
            Exchange ex;
            auto got = range_get(current, range, rule, sink, ex, response_reader(sink, start, strict), Column::RangeGet);
            if (!got) return got;
            if (!is_redirect(ex.answer.status)) {
                if (strict && (ex.answer.status == 200 || ex.answer.status == 206)) remember(url, current);
                return got;
            }
            if (hops == 3) return std::unexpected(FetchError::Network);
            auto location = ex.answer.header("location");
            if (!location || !printable(*location)) return std::unexpected(FetchError::Network);
            std::string next = *location;
            if (next.starts_with('/') && !next.starts_with("//")) {
                if (auto here = https_host(current)) next = "https://" + here->first + next;
            }
            if (auto ok = sink.redirected(next); !ok) return std::unexpected(ok.error());
            current = std::move(next);
        }
    }

    void remember(const std::string& requested, const std::string& final_url) {
        if (requested == final_url) return;
        auto& map = final_addresses();
        std::lock_guard lock(map.lock);
        auto t = now();
        if (map.entries.size() > 16)
            std::erase_if(map.entries, [&](const auto& e) { return t - e.second.second >= final_address_life; });
        map.entries[requested] = {final_url, t};
    }

    std::optional<std::string> cached_final(const std::string& requested) {
        auto& map = final_addresses();
        std::lock_guard lock(map.lock);
        auto it = map.entries.find(requested);
        if (it == map.entries.end()) return std::nullopt;
        if (now() - it->second.second >= final_address_life) {
            map.entries.erase(it);
            return std::nullopt;
        }
        return it->second.first;
    }

    void drop_final(const std::string& requested) {
        auto& map = final_addresses();
        std::lock_guard lock(map.lock);
        map.entries.erase(requested);
    }

    Fetched<std::uint64_t> plain_get(const std::string& url, Sink& sink) {
        Exchange ex;
        auto got = range_get(url, std::nullopt, DialRule::System, sink, ex, response_reader(sink, std::nullopt, false),
                             Column::PlainGet);
        if (!got) return got;
        if (is_redirect(ex.answer.status)) return std::unexpected(FetchError::CrossHostRedirect);
        return got;
    }

    // public_only: the address dialled must be on the internet, whatever
    // spelling or name led to it (a webhook).
    Fetched<std::uint64_t> send_http(const HttpRequest& record, Sink& sink, bool public_only = false) {
        auto checked = check_address(record.url, system_lookup, CheckMode::Fetch);
        if (!checked) {
            if (checked.error() == FetchError::Unreachable) sink.not_connected(false);
            return std::unexpected(checked.error());
        }
        Setup s;
        s.url = record.url;
        s.plain_http = checked->plain_http;
        s.rule = public_only ? DialRule::PublicOnly
                 : checked->plain_http && is_local_name(checked->host) ? DialRule::LocalName
                                                                       : DialRule::System;
        s.connect = record.connect_timeout > Duration::zero() ? record.connect_timeout : limits.connect;
        s.headers = record.response_timeout > Duration::zero() ? record.response_timeout : limits.headers;
        s.read = record.read_timeout;
        if (record.total_timeout > Duration::zero()) s.total = record.total_timeout;
        s.buffer = 8192;
        s.record = &record;
        s.reuse = false;
        Exchange ex;
        ex.sink = &sink;
        ex.on_start = [&sink](const Answer& a) -> Fetched<> {
            std::optional<std::uint64_t> retry_after;
            if (auto value = a.header("retry-after"); value && printable(*value)) {
                std::string_view v = *value;
                while (v.starts_with(' ')) v.remove_prefix(1);
                while (v.ends_with(' ')) v.remove_suffix(1);
                retry_after = parse_u64(v);
            }
            if (auto ok = sink.status(static_cast<std::uint16_t>(a.status), retry_after); !ok) return ok;
            auto text = [&](const char* name) -> std::optional<std::string> {
                auto value = a.header(name);
                if (value && printable(*value)) return value;
                return std::nullopt;
            };
            if (auto ok = sink.headers(text("content-type"), text("mcp-session-id")); !ok) return ok;
            return sink.begin(false, std::nullopt);
        };
        Handle h;
        CURLcode code = perform(h, s, ex);
        if (code == CURLE_OK && !ex.error && is_redirect(ex.answer.status)) {
            // The request left and was answered; the hop is never followed
            // (a POST is not sent twice), but the sink learns both.
            (void)sink.status(static_cast<std::uint16_t>(ex.answer.status), std::nullopt);
            if (auto location = ex.answer.header("location"); location && printable(*location)) (void)sink.redirected(*location);
            return std::unexpected(FetchError::CrossHostRedirect);
        }
        if (code == CURLE_OK && !ex.error && !ex.started) {
            ex.started = true;
            if (auto ok = ex.on_start(ex.answer); !ok) ex.error = ok.error();
        }
        if (code != CURLE_OK || ex.error) {
            tell_if_not_connected(ex, sink);
            return std::unexpected(failure(code, ex, Column::SendHttp, h.easy));
        }
        return ex.bytes;
    }
};

DirectTransport::DirectTransport(DirectLimits limits, MonotonicClock clock) : impl_(std::make_unique<Impl>()) {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
    impl_->limits = limits;
    impl_->clock = std::move(clock);
}

DirectTransport::~DirectTransport() = default;

Fetched<std::uint64_t> DirectTransport::fetch(const Request& request, std::optional<std::uint64_t> resume_from,
                                              Sink& sink) {
    auto dest = request.destination();
    if (!dest) return std::unexpected(dest.error());
    using namespace req;
    if (request.as<Download>()) return impl_->follow_get(dest->url, resume_from, std::nullopt, false, DialRule::System, sink);
    if (request.as<HubSearch>() || request.as<HubRepo>() || request.as<CatalogueSync>())
        return impl_->follow_get(dest->url, std::nullopt, std::nullopt, false, DialRule::System, sink);
    if (request.as<PageFetch>())
        return impl_->follow_get(dest->url, std::nullopt, std::nullopt, false, DialRule::PublicOnly, sink);
    if (request.as<UpdateFeed>() || request.as<UpdatePackage>()) return impl_->plain_get(dest->url, sink);
    if (auto* cloud = request.as<Cloud>()) return impl_->send_http(cloud->request, sink);
    if (auto* r = request.as<SupportTicket>()) return impl_->send_http(support_request(r->body, r->masked_items, r->unmasked), sink);
    if (auto* r = request.as<CrashReport>()) return impl_->send_http(crash_report_request(r->text), sink);
    if (auto* r = request.as<Mcp>()) return impl_->send_http(mcp_request(*r), sink);
    if (auto* r = request.as<OpenApi>()) return impl_->send_http(openapi_request(*r), sink);
    if (auto* r = request.as<CodeCall>()) return impl_->send_http(code_request(*r), sink);
    if (auto* r = request.as<Webhook>()) return impl_->send_http(webhook_request(*r), sink, true);
    if (auto* r = request.as<WebSearch>()) return impl_->send_http(web_search_request(r->query, r->endpoint), sink);
    return std::unexpected(FetchError::HostNotAllowed);
}

Fetched<std::uint64_t> DirectTransport::fetch_range(const Request& request, std::uint64_t start, std::uint64_t end,
                                                    bool already_confirmed, Sink& sink) {
    (void)already_confirmed;
    auto dest = request.destination();
    if (!dest) return std::unexpected(dest.error());
    if (!request.as<req::Download>()) return std::unexpected(FetchError::BadRange);
    if (auto cached = impl_->cached_final(dest->url)) {
        if (auto ok = sink.redirected(*cached); !ok) return std::unexpected(ok.error());
        Exchange ex;
        auto reader = Impl::response_reader(sink, start, true);
        bool stale = false;
        auto on_start = [&](const Answer& a) -> Fetched<> {
            static constexpr long gone[] = {400, 401, 403, 404, 410};
            if (std::find(std::begin(gone), std::end(gone), a.status) != std::end(gone)) {
                stale = true;
                return std::unexpected(FetchError::Network);
            }
            return reader(a);
        };
        std::string range = "bytes=" + std::to_string(start) + "-" + std::to_string(end);
        auto got = impl_->range_get(*cached, range, DialRule::System, sink, ex, on_start, Column::RangeGet);
        if (got && !is_redirect(ex.answer.status)) return got;
        if (!got && !stale) return got;
        impl_->drop_final(dest->url);
    }
    return impl_->follow_get(dest->url, start, end, true, DialRule::System, sink);
}

}  // namespace tolvar::egress
