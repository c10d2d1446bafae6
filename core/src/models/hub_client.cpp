#include "models/hub_client.h"

#include <future>
#include <thread>

#include "egress/requests.h"

namespace tolvar::models {

using egress::CatalogueSyncAuthor;
using egress::FetchError;

namespace {

constexpr std::size_t most_search_chars = 100;
constexpr std::size_t most_synced_rows = 600;
constexpr std::uint16_t bucket_rows = 100;
constexpr std::size_t batch_size = 4;

CoreError sentence(std::string_view reason) { return errors::ModelOperation{std::string(reason)}; }

struct Bucket {
    CatalogueSyncSort sort;
    std::optional<CatalogueSyncAuthor> author;
};

// Buckets 2 to 14 in fetch order (bucket 1 is trending, no author).
std::vector<Bucket> later_buckets() {
    using S = CatalogueSyncSort;
    using A = CatalogueSyncAuthor;
    std::vector<Bucket> out = {{S::downloads, std::nullopt}, {S::likes, std::nullopt}, {S::last_modified, std::nullopt}};
    for (A a : {A::qwen, A::ggml_org, A::unsloth, A::quantiser, A::lmstudio_community, A::liquid_ai, A::ibm_granite,
                A::hugging_face_tb, A::mistralai, A::microsoft}) {
        // A build that names no quantiser account skips its bucket.
        if (a == A::quantiser && egress::author_text(a).empty()) continue;
        out.push_back({S::downloads, a});
    }
    return out;
}

}  // namespace

egress::Fetched<> JsonSink::begin(bool, std::optional<std::uint64_t>) {
    body.clear();
    too_large_ = false;
    return {};
}

egress::Fetched<> JsonSink::chunk(std::string_view bytes) {
    if (body.size() + bytes.size() > most_bytes) {
        too_large_ = true;
        return std::unexpected(FetchError::Stopped);
    }
    body.append(bytes);
    return {};
}

json::Value to_json(const HubSearchResults& results) {
    json::Value hits = json::Value::array();
    for (const auto& hit : results.hits) {
        json::Value h = json::Value::object();
        h["repo"] = hit.repo;
        hits.push_back(h);
    }
    json::Value v = json::Value::object();
    v["text"] = results.text;
    v["hits"] = hits;
    return v;
}

CoreError hub_error(FetchError error) {
    switch (error) {
        case FetchError::NotInThisBuild: return errors::NotInThisBuild{"hub_search"};
        case FetchError::Network:
        case FetchError::BadRange:
        case FetchError::Stopped:
        case FetchError::TimedOut:
        case FetchError::Unreachable: return sentence(hub_sentences::unreachable);
        case FetchError::Blocked: return errors::NetworkBlocked{};
        case FetchError::Declined: return errors::ConsentDeclined{};
        case FetchError::Expired: return errors::ConsentExpired{};
        case FetchError::LedgerUnwritable: return errors::NetworkLedgerUnwritable{};
        default: return sentence(hub_sentences::not_understood);
    }
}

CoreError hub_error(FetchError error, const JsonSink& sink) {
    if (sink.too_large()) return sentence(hub_sentences::too_large);
    return hub_error(error);
}

CoreError hub_error(HubAnswerError error) {
    return sentence(error == HubAnswerError::NeedsAccount ? hub_sentences::account : hub_sentences::not_understood);
}

Result<HubSearchResults> HubClient::search_with_text(std::string_view words) {
    std::string trimmed(egress::trim_words(words));
    std::size_t n = egress::char_count_lenient(trimmed);
    if (n == 0 || n > most_search_chars) return std::unexpected(sentence(hub_sentences::length));
    JsonSink sink;
    if (auto got = transport_->fetch(egress::Request(egress::req::HubSearch{trimmed}), std::nullopt, sink); !got)
        return std::unexpected(hub_error(got.error(), sink));
    auto hits = hub::parse_search(sink.body);
    if (!hits) return std::unexpected(hub_error(hits.error()));
    return HubSearchResults{sink.confirmed_search_text().value_or(trimmed), std::move(*hits)};
}

Result<HubRepoFiles> HubClient::repo(std::string_view repo) {
    if (!hub::valid_repo(repo)) return std::unexpected(sentence(hub_sentences::repository_name));
    JsonSink sink;
    if (auto got = transport_->fetch(egress::Request(egress::req::HubRepo{std::string(repo), std::nullopt}), std::nullopt, sink);
        !got)
        return std::unexpected(hub_error(got.error(), sink));
    auto files = hub::parse_repo(sink.body);
    if (!files) return std::unexpected(hub_error(files.error()));
    return std::move(*files);
}

Result<std::vector<SyncedHubModel>> HubClient::fetch_sync_bucket(CatalogueSyncSort sort,
                                                                 std::optional<CatalogueSyncAuthor> author) {
    JsonSink sink;
    if (auto got = transport_->fetch(egress::Request(egress::req::CatalogueSync{sort, author, bucket_rows}), std::nullopt,
                                     sink);
        !got)
        return std::unexpected(hub_error(got.error(), sink));
    auto rows = hub::parse_catalogue_sync_bucket(sink.body, sort);
    if (!rows) return std::unexpected(hub_error(rows.error()));
    return std::move(*rows);
}

Result<std::vector<SyncedHubModel>> HubClient::sync_catalogue() {
    std::vector<std::vector<SyncedHubModel>> buckets;
    buckets.push_back(TRY(fetch_sync_bucket(CatalogueSyncSort::trending_score, std::nullopt)));

    const auto later = later_buckets();
    for (std::size_t at = 0; at < later.size(); at += batch_size) {
        std::vector<std::future<Result<std::vector<SyncedHubModel>>>> batch;
        for (std::size_t i = at; i < std::min(at + batch_size, later.size()); ++i) {
            try {
                batch.push_back(std::async(std::launch::async,
                                           [this, b = later[i]] { return fetch_sync_bucket(b.sort, b.author); }));
            } catch (const std::system_error&) {
                // No thread to be had: that bucket is skipped like an unreachable one.
                std::promise<Result<std::vector<SyncedHubModel>>> failed;
                failed.set_value(std::unexpected(sentence(hub_sentences::unreachable)));
                batch.push_back(failed.get_future());
            }
        }
        std::optional<CoreError> stop;
        for (auto& result : batch) {
            Result<std::vector<SyncedHubModel>> rows = std::unexpected(sentence(hub_sentences::unreachable));
            try {
                rows = result.get();
            } catch (...) {
                // A worker that ended abnormally counts as unreachable.
            }
            if (stop) continue;
            if (rows) {
                buckets.push_back(std::move(*rows));
            } else if (rows.error().is<errors::NetworkBlocked>() || rows.error().is<errors::NetworkLedgerUnwritable>()) {
                stop = rows.error();
            }
        }
        if (stop) return std::unexpected(*stop);
    }
    return hub::merge_sync_buckets(std::move(buckets), most_synced_rows);
}

}  // namespace tolvar::models
