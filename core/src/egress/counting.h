// The sink wrappers of the gated transport: they pass every call on to the
// caller's sink and count what the ledger row records (bytes, status, final
// host, redirect hops) and why a redirect was refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "egress/interfaces.h"
#include "network/consent.h"

namespace tolvar::egress {

// Passes every call on to the caller's sink.
class Forwarding : public Sink {
public:
    explicit Forwarding(Sink& inner) : inner(inner) {}
    Fetched<> begin(bool resumed, std::optional<std::uint64_t> total) override { return inner.begin(resumed, total); }
    Fetched<> status(std::uint16_t code, std::optional<std::uint64_t> retry_after) override {
        return inner.status(code, retry_after);
    }
    Fetched<> headers(const std::optional<std::string>& content_type, const std::optional<std::string>& session_id) override {
        return inner.headers(content_type, session_id);
    }
    void search_text(std::string_view text) override { inner.search_text(text); }
    void page_address(std::string_view url) override { inner.page_address(url); }
    void not_connected(bool dial_refused) override {
        never_connected = true;
        refused_at_dial = refused_at_dial || dial_refused;
        inner.not_connected(dial_refused);
    }
    bool stop_requested() const override { return inner.stop_requested(); }

    Sink& inner;
    bool never_connected = false;
    bool refused_at_dial = false;
};

class Counting final : public Forwarding {
public:
    Counting(Sink& inner, std::string host, std::optional<std::uint64_t> range_start, bool no_redirects)
        : Forwarding(inner), range_start(range_start), host(std::move(host)), no_redirects(no_redirects) {}

    Fetched<> chunk(std::string_view bytes) override;
    Fetched<> redirected(std::string_view to) override;
    Fetched<> status(std::uint16_t code, std::optional<std::uint64_t> retry_after) override;

    std::optional<std::uint64_t> range_start;
    std::string host;
    std::uint64_t accepted_bytes = 0;
    std::uint64_t hop_request_bytes = 0;
    std::uint64_t received_bytes = 0;
    std::optional<std::uint16_t> status_code;
    std::uint32_t hops = 0;
    bool no_redirects = false;
    std::optional<network::ConsentReason> refusal_reason;
};

class PageCounting final : public Forwarding {
public:
    PageCounting(Sink& inner, std::string host) : Forwarding(inner), host(std::move(host)) {}

    Fetched<> chunk(std::string_view bytes) override {
        received_bytes += bytes.size();
        return inner.chunk(bytes);
    }
    Fetched<> redirected(std::string_view to) override;

    std::string host;
    std::uint64_t received_bytes = 0;
    std::uint64_t hop_request_bytes = 0;
    std::uint32_t hops = 0;
    std::optional<network::ConsentReason> refusal_reason;
};

}  // namespace tolvar::egress
