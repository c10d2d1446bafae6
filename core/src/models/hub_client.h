// The app's one client of the model hub: search, one repository's files and
// the synced catalogue's fourteen lists, each sent through the shared
// (gated) transport and read with the hub answer readers.
//
// One rule: no network code of its own; every failure becomes a CoreError
// whose sentence the person sees, consent refusals keeping their own kinds.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "egress/interfaces.h"
#include "models/hub.h"

namespace tolvar::models {

// Collects one JSON answer of at most 4 MiB.
class JsonSink final : public egress::Sink {
public:
    static constexpr std::size_t most_bytes = 4 * 1024 * 1024;
    egress::Fetched<> begin(bool resumed, std::optional<std::uint64_t> total) override;
    egress::Fetched<> chunk(std::string_view bytes) override;
    void search_text(std::string_view text) override { search_text_ = std::string(text); }
    egress::Fetched<> status(std::uint16_t code, std::optional<std::uint64_t>) override {
        refused_status = code;
        return {};
    }

    std::string body;
    // The status of an answer that refused the request (400 and up), if any.
    std::optional<std::uint16_t> refused_status;
    const std::optional<std::string>& confirmed_search_text() const { return search_text_; }
    // Whether the answer was cut off for passing most_bytes.
    bool too_large() const { return too_large_; }

private:
    std::optional<std::string> search_text_;
    bool too_large_ = false;
};

struct HubSearchResults {
    std::string text;
    std::vector<HubSearchHit> hits;
};
json::Value to_json(const HubSearchResults& results);

namespace hub_sentences {
inline constexpr std::string_view length = "Type up to 100 characters.";
inline constexpr std::string_view repository_name = "Invalid repository name.";
inline constexpr std::string_view unreachable =
    "Can't reach Hugging Face. Check your internet connection. Models already on this computer still work.";
inline constexpr std::string_view not_understood =
    "Hugging Face did not answer in a way Tolvar understands. Try again in a few minutes.";
inline constexpr std::string_view too_large =
    "Hugging Face sent a longer answer than Tolvar reads. Try again in a few minutes.";
inline constexpr std::string_view account = "This model needs a Hugging Face account, which Tolvar does not support.";
}  // namespace hub_sentences

CoreError hub_error(egress::FetchError error);
CoreError hub_error(egress::FetchError error, const JsonSink& sink);
CoreError hub_error(HubAnswerError error);

class HubClient {
public:
    explicit HubClient(egress::SharedTransport transport) : transport_(std::move(transport)) {}

    Result<HubSearchResults> search_with_text(std::string_view words);
    Result<HubRepoFiles> repo(std::string_view repo);
    // Bucket 1, then buckets 2–14 in batches of four; at most 600 rows, ranked.
    Result<std::vector<SyncedHubModel>> sync_catalogue();

private:
    Result<std::vector<SyncedHubModel>> fetch_sync_bucket(egress::CatalogueSyncSort sort,
                                                          std::optional<egress::CatalogueSyncAuthor> author);

    egress::SharedTransport transport_;
};

}  // namespace tolvar::models
