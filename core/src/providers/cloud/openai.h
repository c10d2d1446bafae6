// The chat-completion dialect the person's servers speak: what goes over the
// wire for a turn, and how every way a request goes wrong becomes one
// ProviderError with a fixed text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "egress/interfaces.h"
#include "providers/cloud/decoder.h"
#include "providers/types.h"

namespace tolvar::providers::cloud {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ServerRequest {
    std::string url;
    Headers headers;
    nlohmann::json body;  // members sorted by name when written
};

class Dialect {
public:
    virtual ~Dialect() = default;
    virtual ProviderResult<ServerRequest> request(std::string_view base_url, const ChatRequest& request) const = 0;
};

class OpenAiDialect final : public Dialect {
public:
    ProviderResult<ServerRequest> request(std::string_view base_url, const ChatRequest& request) const override;
};

// The headers with "authorization: Bearer …" appended when there is a token.
Headers with_bearer(const std::optional<std::string>& token, Headers headers);

// A response status outside 200-299.
ProviderError http_error(std::uint16_t status, std::string_view body, std::optional<std::uint64_t> retry_after_s);
// A failed transport call; limit_s names the silence that timed out.
ProviderError gate_failure(egress::FetchError kind, bool status_seen, std::uint64_t limit_s);
ProviderResult<FinishReason> finish_of(const Decoder& decoder);
// The names of a model-list reply; none when the reply is no such list.
std::optional<std::vector<std::string>> parse_models(std::string_view reply);

}  // namespace tolvar::providers::cloud
