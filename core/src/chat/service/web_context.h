// The outside text of one chat turn: the pages the person attached and, when
// they asked for it, one web search made before the reply. Both go out
// through the service's gated transport only, into a capture with caps.
//
// One rule: nothing here fails the turn; a search that cannot happen just
// leaves the turn without its block.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "chat/service/emitter.h"
#include "chat/service/scaffold.h"
#include "chat/service/service.h"
#include "egress/interfaces.h"

namespace tolvar::chat::service {

inline constexpr std::string_view web_offline_notice = "You are offline, so the web cannot be searched.";

// The body bytes the reply keeps of a search or a page.
inline constexpr std::size_t web_kept_bytes = 1'000'000;
// A body still coming past this many bytes is stopped and counts as failed:
// an endless or huge answer never holds the turn or grows a buffer.
inline constexpr std::size_t web_body_ceiling = 2'000'000;

// Keeps the first web_kept_bytes and drops the rest; stops the transfer at
// web_body_ceiling and whenever one of the job's stop flags is set. Notes
// the last page address the transport reports (the asked one, then each
// redirect it followed).
class WebCapture final : public egress::Sink {
public:
    explicit WebCapture(std::optional<StopToken> stop = std::nullopt) : stop_(std::move(stop)) {}
    egress::Fetched<> begin(bool, std::optional<std::uint64_t>) override { return {}; }
    egress::Fetched<> chunk(std::string_view bytes) override;
    void page_address(std::string_view url) override { address_ = std::string(url); }
    bool stop_requested() const override { return stop_ && is_stopped(*stop_); }

    const std::string& bytes() const { return bytes_; }
    const std::optional<std::string>& address() const { return address_; }
    // The body passed the ceiling and was stopped there.
    bool overran() const { return seen_ > web_body_ceiling; }

private:
    std::optional<StopToken> stop_;
    std::string bytes_;
    std::size_t seen_ = 0;
    std::optional<std::string> address_;
};

// The turn's web context: the page blocks, then the web block. Sends the
// phases "searching" and "preparing" around an up-front search.
std::optional<std::string> web_context(Inner& in, const ReplyJob& job, Emitter& emitter);

// Fills the job's page_text once with the web context, unless agent mode.
void gather_web_context(Inner& in, ReplyJob& job, Emitter& emitter);

// One page through the transport, as the page source a send carries.
Result<PageSource> fetch_page(Inner& in, std::string_view address);

}  // namespace tolvar::chat::service
