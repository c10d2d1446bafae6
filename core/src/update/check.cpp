#include "update/check.h"

#include <charconv>

#include "ascii.h"
#include "json.h"
#include "utf8.h"

namespace tolvar::update_check {

namespace {

using egress::FetchError;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Feed texts are JSON strings, so valid UTF-8; other text is trimmed of
// ASCII white space only.
std::string_view trim(std::string_view text) {
    return utf8::is_valid(text) ? utf8::trim(text) : ascii::trim(text);
}

std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> out;
    for (;;) {
        std::size_t i = text.find(at);
        out.push_back(text.substr(0, i));
        if (i == std::string_view::npos) return out;
        text.remove_prefix(i + 1);
    }
}

bool lower_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_lower(a[i]) != to_lower(b[i])) return false;
    return true;
}

// Letters, digits and the separators a version may hold; anything else in a
// feed's version makes the feed unreadable.
bool plain_version_text(std::string_view text) {
    for (char c : text)
        if (!is_alnum(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

bool acceptable_url(std::string_view url, std::string_view host) {
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme)) return false;
    std::string_view rest = url.substr(scheme.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find_first_of("@:") != std::string_view::npos) return false;
    return lower_equal(authority, host);
}

const std::string* string_member(const json::Value& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

}  // namespace

std::string_view query_word(Platform platform) {
    switch (platform) {
        case Platform::Mac: return "mac";
        case Platform::Windows: return "windows";
        case Platform::Linux: return "linux";
    }
    return "linux";
}

std::string_view feed_key(Platform platform) {
    switch (platform) {
        case Platform::Mac: return "darwin-aarch64";
        case Platform::Windows: return "windows-x86_64";
        case Platform::Linux: return "linux-x86_64";
    }
    return "linux-x86_64";
}

std::optional<Version> parse_version(std::string_view text) {
    text = trim(text);
    if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
    text = text.substr(0, text.find('+'));
    Version v;
    std::string_view core = text;
    if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        std::vector<std::string> ids;
        for (std::string_view id : split(text.substr(dash + 1), '.')) ids.emplace_back(id);
        v.pre = std::move(ids);
    }
    for (std::string_view piece : split(core, '.')) {
        if (piece.empty()) return std::nullopt;
        for (char c : piece)
            if (!is_digit(c)) return std::nullopt;
        std::uint64_t n = 0;
        auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
        if (error != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
        v.parts.push_back(n);
    }
    return v;
}

bool is_newer(std::string_view candidate, std::string_view current) {
    auto a = parse_version(candidate), b = parse_version(current);
    if (!a || !b) return false;
    if (a->pre) return false;
    std::size_t n = std::max(a->parts.size(), b->parts.size());
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t x = i < a->parts.size() ? a->parts[i] : 0, y = i < b->parts.size() ? b->parts[i] : 0;
        if (x != y) return x > y;
    }
    return b->pre.has_value();
}

std::string_view wire_word(CheckOutcome::Kind kind) {
    switch (kind) {
        case CheckOutcome::Kind::Newest: return "newest";
        case CheckOutcome::Kind::Newer: return "newer";
        case CheckOutcome::Kind::Blocked: return "blocked";
        case CheckOutcome::Kind::Failed: return "failed";
        case CheckOutcome::Kind::NoHost: return "no_host";
    }
    return "failed";
}

namespace {
std::string_view why_word(CheckOutcome::Why why) {
    switch (why) {
        case CheckOutcome::Why::unreachable: return "unreachable";
        case CheckOutcome::Why::timed_out: return "timed_out";
        case CheckOutcome::Why::unreadable: return "unreadable";
        case CheckOutcome::Why::unknown: break;
    }
    return "unknown";
}
}  // namespace

std::optional<std::string> sentence(const CheckOutcome& outcome) {
    switch (outcome.kind) {
        case CheckOutcome::Kind::Newest: return "You have the newest version.";
        case CheckOutcome::Kind::Newer: return std::nullopt;
        case CheckOutcome::Kind::Failed:
            switch (outcome.why) {
                case CheckOutcome::Why::unreachable:
                    return "Tolvar could not look for a new version: the update server could not be reached. Check "
                           "that this computer is connected to a network.";
                case CheckOutcome::Why::timed_out:
                    return "Tolvar could not look for a new version: the update server did not answer in time.";
                case CheckOutcome::Why::unreadable:
                    return "Tolvar could not look for a new version: the update server's answer could not be read.";
                case CheckOutcome::Why::unknown: break;
            }
            if (outcome.sent) return "Tolvar could not look for a new version.";
            [[fallthrough]];
        case CheckOutcome::Kind::Blocked: return "Tolvar could not look for a new version. Nothing was sent.";
        case CheckOutcome::Kind::NoHost: return "No published version to check yet. Nothing was sent.";
    }
    return std::nullopt;
}

json::Value to_json(const CheckOutcome& outcome, Platform platform) {
    json::Value out = json::Value::object();
    out["kind"] = wire_word(outcome.kind);
    if (outcome.kind == CheckOutcome::Kind::Newer) {
        out["version"] = outcome.version;
        if (const auto& p = outcome.package)
            out["package"] = json::Value{{"version", p->version}, {"url", p->url}, {"signature", p->signature}};
    }
    if (outcome.kind == CheckOutcome::Kind::Failed && outcome.why != CheckOutcome::Why::unknown)
        out["reason"] = why_word(outcome.why);
    if (auto s = sentence(outcome)) out["sentence"] = *s;
    out["platform"] = query_word(platform);
    return out;
}

bool refused_before_sending(FetchError error) {
    switch (error) {
        case FetchError::OffCatalogueId:
        case FetchError::NonHttpsUrl:
        case FetchError::HostNotAllowed:
        case FetchError::NotInThisBuild:
        case FetchError::ProviderHost:
        case FetchError::NotLocalAddress:
        case FetchError::NameResolvesPublic:
        case FetchError::Blocked:
        case FetchError::Declined:
        case FetchError::Expired:
        case FetchError::LedgerUnwritable: return true;
        default: return false;
    }
}

egress::Fetched<> FeedReply::begin(bool, std::optional<std::uint64_t> total) {
    if (total && *total > limit) return std::unexpected(FetchError::DiskFull);
    body_.clear();
    return {};
}

egress::Fetched<> FeedReply::chunk(std::string_view bytes) {
    if (body_.size() + bytes.size() > limit) return std::unexpected(FetchError::DiskFull);
    body_.append(bytes);
    return {};
}

CheckOutcome read_feed(std::string_view body, Platform platform, std::string_view host, std::string_view running) {
    CheckOutcome failed{.kind = CheckOutcome::Kind::Failed, .sent = true, .why = CheckOutcome::Why::unreadable};
    auto feed = json::parse(body);
    if (!feed || !feed->is_object()) return failed;
    const std::string* version = string_member(*feed, "version");
    auto platforms = feed->find("platforms");
    if (!version || platforms == feed->end() || !platforms->is_object()) return failed;

    std::string_view trimmed = trim(*version);
    if (trimmed.empty() || !parse_version(trimmed) || !plain_version_text(trimmed)) return failed;

    // A malformed entry of another platform is none of this check's business,
    // but a malformed entry of its own makes the feed unreadable.
    std::optional<UpdatePackage> package;
    if (auto entry = platforms->find(std::string(feed_key(platform))); entry != platforms->end()) {
        if (!entry->is_object()) return failed;
        const std::string* url = string_member(*entry, "url");
        const std::string* signature = string_member(*entry, "signature");
        if (!url || !signature) return failed;
        std::string_view u = trim(*url), s = trim(*signature);
        if (acceptable_url(u, host) && !s.empty())
            package = UpdatePackage{std::string(trimmed), std::string(u), std::string(s)};
    }
    if (!is_newer(trimmed, running)) return CheckOutcome{.kind = CheckOutcome::Kind::Newest};
    return CheckOutcome{.kind = CheckOutcome::Kind::Newer, .version = std::string(trimmed), .package = std::move(package)};
}

UpdateCheck::UpdateCheck(std::string host, egress::SharedTransport transport)
    : host_(std::move(host)), transport_(std::move(transport)) {}

CheckOutcome UpdateCheck::check_on(Platform platform, std::string_view running_version) const {
    std::string_view host = trim(host_);
    if (host.empty() || !transport_) return CheckOutcome{.kind = CheckOutcome::Kind::NoHost};
    FeedReply reply;
    auto fetched = transport_->fetch(
        egress::Request(egress::req::UpdateFeed{std::string(running_version), std::string(query_word(platform))}),
        std::nullopt, reply);
    if (!fetched) {
        FetchError e = fetched.error();
        if (e == FetchError::Blocked || e == FetchError::Declined || e == FetchError::Expired)
            return CheckOutcome{.kind = CheckOutcome::Kind::Blocked};
        CheckOutcome failed{.kind = CheckOutcome::Kind::Failed, .sent = !refused_before_sending(e)};
        if (e == FetchError::Unreachable) failed.why = CheckOutcome::Why::unreachable;
        if (e == FetchError::TimedOut) failed.why = CheckOutcome::Why::timed_out;
        if (e == FetchError::DiskFull) failed.why = CheckOutcome::Why::unreadable;  // past the body's cap
        return failed;
    }
    return read_feed(reply.body(), platform, host, running_version);
}

}  // namespace tolvar::update_check
