// Asks the update server's feed for the newest published version and, when
// it is newer than the running one, names the package for this platform.
//
// One rule: a package is offered only from an https address on the update
// server's own host; anything else in the feed offers no package. The check
// stores nothing and every failure is an outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "egress/interfaces.h"
#include "json.h"

namespace tolvar::update_check {

enum class Platform : std::uint8_t { Mac, Windows, Linux };
std::string_view query_word(Platform platform);
std::string_view feed_key(Platform platform);

struct Version {
    std::vector<std::uint64_t> parts;
    std::optional<std::vector<std::string>> pre;
};

std::optional<Version> parse_version(std::string_view text);
bool is_newer(std::string_view candidate, std::string_view current);

struct UpdatePackage {
    std::string version, url, signature;
    friend bool operator==(const UpdatePackage&, const UpdatePackage&) = default;
};

struct CheckOutcome {
    enum class Kind : std::uint8_t { Newest, Newer, Blocked, Failed, NoHost };
    Kind kind = Kind::Failed;
    std::string version;                   // Newer
    std::optional<UpdatePackage> package;  // Newer, when the feed's entry is acceptable
    // Failed: the request was recorded and may have left, so the answer
    // must not claim that nothing was sent.
    bool sent = false;
    // Failed: what went wrong, when it is known.
    enum class Why : std::uint8_t { unknown, unreachable, timed_out, unreadable };
    Why why = Why::unknown;
};
std::string_view wire_word(CheckOutcome::Kind kind);
// None for Newer.
std::optional<std::string> sentence(const CheckOutcome& outcome);
// The answer's JSON form: kind, version and package (Newer), sentence,
// platform; members that do not apply are absent.
json::Value to_json(const CheckOutcome& outcome, Platform platform);
// Whether a fetch failure happened before anything was recorded or sent.
bool refused_before_sending(egress::FetchError error);

// The feed body, held whole and capped.
class FeedReply final : public egress::Sink {
public:
    static constexpr std::uint64_t limit = 65536;
    egress::Fetched<> begin(bool resumed, std::optional<std::uint64_t> total) override;
    egress::Fetched<> chunk(std::string_view bytes) override;
    const std::string& body() const { return body_; }

private:
    std::string body_;
};

// The package of a feed body for the platform, judged against the update
// host; the version is the feed's, trimmed. Failed when the body is no feed.
CheckOutcome read_feed(std::string_view body, Platform platform, std::string_view host, std::string_view running);

class UpdateCheck {
public:
    UpdateCheck(std::string host, egress::SharedTransport transport);
    CheckOutcome check_on(Platform platform, std::string_view running_version) const;
    const std::string& host() const { return host_; }

private:
    std::string host_;
    egress::SharedTransport transport_;
};

}  // namespace tolvar::update_check
