// Sinks and rows the egress tests share: a sink that records every call, and
// one hub pin made from the repository fixture.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "egress/address.h"
#include "egress/interfaces.h"
#include "models/hub.h"
#include "support/hub_fixtures.h"

namespace tolvar::egress {

// The lists keep their calls in order, while session_id, searched and page hold the last value
// given and stay nullopt until then. Apart from stop the fields are unguarded, so a test reads
// them once the fetch has ended.
struct RecordingSink : Sink {
    std::vector<std::pair<bool, std::optional<std::uint64_t>>> begins;
    std::string body;
    std::vector<std::string> redirects;
    std::vector<std::pair<std::uint16_t, std::optional<std::uint64_t>>> statuses;
    std::optional<std::string> session_id;
    std::optional<std::string> searched;
    std::optional<std::string> page;
    // Atomic so that a test can raise it from its own thread while a fetch polls stop_requested().
    std::atomic<bool> stop{false};
    // When set, begin() still records its call and then returns a copy of this error, so repeated
    // begins fail alike.
    std::optional<FetchError> fail_begin;

    Fetched<> begin(bool resumed, std::optional<std::uint64_t> total) override {
        begins.emplace_back(resumed, total);
        if (fail_begin) return std::unexpected(*fail_begin);
        return {};
    }
    Fetched<> chunk(std::string_view bytes) override {
        body.append(bytes);
        return {};
    }
    Fetched<> redirected(std::string_view to) override {
        redirects.emplace_back(to);
        // The base class gives the verdict on the redirect; the recording changes nothing in it.
        return Sink::redirected(to);
    }
    Fetched<> status(std::uint16_t code, std::optional<std::uint64_t> retry_after) override {
        statuses.emplace_back(code, retry_after);
        return {};
    }
    Fetched<> headers(const std::optional<std::string>&, const std::optional<std::string>& session) override {
        session_id = session;
        return {};
    }
    void search_text(std::string_view text) override { searched = std::string(text); }
    void page_address(std::string_view url) override { page = std::string(url); }
    bool stop_requested() const override { return stop.load(); }
};

// The first file of the single-file repository fixture, pinned.
inline const models::ModelRow& test_pin() {
    // Built once, on first use. The fixture has to parse and list at least one file, and the row
    // has to outlive repo, which is destroyed when the lambda returns.
    static const models::ModelRow& row = [] () -> const models::ModelRow& {
        auto repo = models::hub::parse_repo(testing::hub_fixture("repo-single.json"));
        return models::hub::pin(repo->files.front());
    }();
    return row;
}

}  // namespace tolvar::egress
