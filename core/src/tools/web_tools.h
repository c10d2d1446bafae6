// The two web tools of an agent turn: a search for words and the reading of
// one page. Neither talks to the network: each hands one request to the
// gated transport (which applies the launch flag, the settings, masking,
// consent and the ledger) and reads what it kept with the web-search reader.
//
// One rule: both are write tools, asked every call; the tool never sees the
// endpoint or the masked words.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "egress/interfaces.h"
#include "tools/registry.h"
#include "tools/spec.h"

namespace tolvar::tools {

inline constexpr std::size_t most_search_bytes = 1'000'000;
inline constexpr std::size_t most_page_bytes = 2'000'000;

// The sink both tools give the transport: it keeps the first `limit` bytes
// of the body and then stops the transfer, so an endless answer ends there.
class Capture final : public egress::Sink {
public:
    explicit Capture(std::size_t limit) : limit_(limit) {}
    egress::Fetched<> begin(bool, std::optional<std::uint64_t>) override { return {}; }
    // Stopped once the limit is reached; the kept bytes are the answer.
    egress::Fetched<> chunk(std::string_view bytes) override;
    const std::string& bytes() const { return bytes_; }
    bool full() const { return bytes_.size() >= limit_; }

private:
    std::string bytes_;
    std::size_t limit_;
};

class WebSearch final : public Tool {
public:
    explicit WebSearch(egress::SharedTransport transport);
    const ToolSpec& spec() const override { return spec_; }
    std::string describe(const json::Value& arguments) const override;
    RunResult run(const CallContext& context, const json::Value& arguments) const override;

private:
    ToolSpec spec_;
    egress::SharedTransport transport_;
};

class FetchPage final : public Tool {
public:
    explicit FetchPage(egress::SharedTransport transport);
    const ToolSpec& spec() const override { return spec_; }
    std::string describe(const json::Value& arguments) const override;
    RunResult run(const CallContext& context, const json::Value& arguments) const override;

private:
    ToolSpec spec_;
    egress::SharedTransport transport_;
};

// What a run reports for a refusal of the transport. A search refused with
// HostNotAllowed was refused for its words or the setting, not an address.
std::string refusal_text(egress::FetchError error, bool search);

inline constexpr std::string_view no_search_words = "there are no words to search for";
inline constexpr std::string_view not_a_page = "use an https address on the public internet";
inline constexpr std::string_view search_refused = "web search is off, or these words cannot be sent";
inline constexpr std::string_view no_page_text = "the page had no readable text";

// A copy of the registry plus web_search and fetch_page on the transport.
ToolRegistry with_web_tools(const ToolRegistry& registry, egress::SharedTransport transport);
// A copy without web_search and fetch_page.
ToolRegistry without_web(const ToolRegistry& registry);

}  // namespace tolvar::tools
