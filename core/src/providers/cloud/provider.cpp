/*
 * Runs a chat turn against one configured server, from masking the messages to handing back the
 * unmasked reply. stream_turn prepares the request and passes it to stream_reply, which applies
 * the refusals, starts the worker and loops over its messages until the stream ends, fails or is
 * cancelled. Text flows from the decoder through UnmaskSink to the caller's sink, while
 * stream_turn itself sends the opening and closing events. One mask object is shared by both
 * directions, because the placeholders it put in must be the ones it takes out. The factory
 * functions validate an entry before a provider exists.
 */
#include "providers/cloud/provider.h"

#include <algorithm>

#include <fmt/format.h>

#include "backup/send_manifest.h"
#include "engine/random.h"
#include "memory/records.h"
#include "engine/sse.h"
#include "json.h"
#include "privacy/outbound_mask.h"
#include "providers/cloud/entry.h"
#include "providers/cloud/openai.h"
#include "providers/cloud/worker.h"
#include "settings/view.h"

namespace tolvar::providers::cloud {
namespace {

using Clock = std::chrono::steady_clock;

// Puts masked data back into the streamed text, holding back a tail that
// may be the start of a placeholder cut between two pieces.
class UnmaskSink final : public StreamSink {
public:
    // The mask is shared, but inner is held by reference and must outlive this sink.
    UnmaskSink(std::shared_ptr<const outbound_mask::OutboundMask> mask, StreamSink& inner)
        : unmasker_(std::move(mask)), inner_(inner) {}
    // Text alone is rewritten; other kinds of event pass on at once. A piece held back whole sends
    // nothing, so the caller sees no empty text events.
    void event(StreamEvent e) override {
        if (e.is<StreamEvent::Text>()) {
            if (auto shown = unmasker_.push_owned(std::move(std::get<StreamEvent::Text>(e.value).piece))) {
                if (!shown->empty()) inner_.event({StreamEvent::Text{std::move(*shown)}});
            }
            return;
        }
        inner_.event(std::move(e));
    }
    // Returns the tail still held back and does not send it; the caller must do so once the stream
    // is over.
    std::string finish() { return unmasker_.finish(); }

private:
    outbound_mask::StreamUnmasker unmasker_;
    StreamSink& inner_;
};

// The instructions' size and fingerprint are those of the text the server
// receives, after masking, so they can be checked against what it got.
std::shared_ptr<const send_manifest::Manifest> as_sent(std::shared_ptr<const send_manifest::Manifest> manifest,
                                                       const ChatRequest& request) {
    // A turn without a manifest stays without one.
    if (!manifest) return manifest;
    // The caller's manifest is const and shared, so the new figures go into a copy.
    auto out = std::make_shared<send_manifest::Manifest>(*manifest);
    // The first system message is the one measured. Without one the size is 0 and the hash is that
    // of empty text.
    auto system = std::ranges::find_if(request.messages, [](const ChatMessage& m) { return m.role == Role::system; });
    const std::string_view text = system == request.messages.end() ? std::string_view() : std::string_view(system->content);
    out->system_bytes = text.size();
    out->system_hash = memory::sha256_hex(text);
    return out;
}

// Looks for the exact heading anywhere in a system message; a change to that constant must match
// the text that writes the profile, or the consent check in stream_reply no longer sees it.
bool carries_profile(const ChatRequest& request) {
    for (const auto& m : request.messages)
        if (m.role == Role::system && m.content.find(profile_heading) != std::string::npos) return true;
    return false;
}

std::string_view kind_word(TurnKind kind) {
    switch (kind) {
        case TurnKind::conversation: return "chat";
        case TurnKind::key_test: return "key_test";
        case TurnKind::model_list: return "model_list";
    }
    // Reached only by a value outside the enum.
    return "chat";
}

// An Http error carries the server's own text, which may quote masked words back, so its body is
// unmasked before the person sees it. Other errors pass unchanged.
ProviderError unmasked(ProviderError error, const outbound_mask::OutboundMask& mask) {
    if (error.is<ProviderError::Http>()) {
        auto http = error.as<ProviderError::Http>();
        http.body = mask.unmask(http.body);
        return http;
    }
    return error;
}

}  // namespace

Result<std::shared_ptr<CloudProvider>> CloudProvider::make(tolvar::cloud::CloudProviderConfig entry,
                                                           egress::SharedTransport transport, Limits limits) {
    // Everything below is copied from the validated entry, not from the argument, which has been
    // moved away.
    auto valid = validate(std::move(entry), true);
    if (!valid) return std::unexpected(valid.error());
    auto base = BaseUrl::parse_stored(valid->base_url);
    if (!base) return std::unexpected(base.error());
    // The constructor is private, so std::make_shared could not reach it.
    std::shared_ptr<CloudProvider> p(new CloudProvider());
    // An entry with id "home" gets the provider id "cloud:home"; entry_id_ keeps the bare "home".
    // The token is not part of the entry and has to be set afterwards.
    p->id_ = ProviderId(fmt::format("cloud:{}", valid->id));
    p->entry_id_ = valid->id;
    p->label_ = valid->label;
    p->models_ = valid->models;
    p->enabled_ = valid->enabled;
    p->base_ = std::move(*base);
    p->limits_ = limits;
    p->transport_ = std::move(transport);
    return p;
}

Result<SharedProvider> build_provider_with_token(const tolvar::cloud::CloudProviderConfig& entry,
                                                 egress::SharedTransport transport, std::optional<std::string> token,
                                                 Limits limits) {
    // The entry is validated here in the mode for typed entries; make then validates the result
    // again in the mode for stored ones, so both must accept it.
    auto valid = validate(entry, false);
    if (!valid) return std::unexpected(valid.error());
    auto provider = CloudProvider::make(std::move(*valid), std::move(transport), limits);
    if (!provider) return std::unexpected(provider.error());
    // A token that trims to nothing is treated as none, so no authorization header is sent for it.
    if (token && !trim_token(*token).empty()) (*provider)->set_token(std::move(token));
    return SharedProvider(std::move(*provider));
}

ProviderResult<std::vector<OfferedModel>> CloudProvider::models() {
    std::vector<OfferedModel> out;
    // A provider that is switched off offers an empty list, not an error.
    if (!enabled_) return out;
    for (const auto& name : models_) out.push_back({name, name, std::nullopt});
    return out;
}

ProviderResult<StreamOutcome> CloudProvider::stream(ChatRequest request, StreamSink& sink, const CancelPair& cancel) {
    return stream_turn(std::move(request), {}, sink, cancel);
}

// The sink gets Started, then text as it arrives, then tool calls, usage and Finished. A failure
// is told twice, as a Failed event and as the returned error, and no Finished follows it.
ProviderResult<StreamOutcome> CloudProvider::stream_turn(ChatRequest request, TurnExtras extras, StreamSink& sink,
                                                         const CancelPair& cancel) {
    // The id is made before Started, since that event carries it; this is the one failure reported
    // without a Started event.
    auto hex = engine::random_hex(8);
    if (!hex) {
        ProviderError error = ProviderError::Unavailable{"no message id could be made: " + hex.error().message()};
        sink.event({StreamEvent::Failed{error}});
        return std::unexpected(error);
    }
    const std::string id = fmt::format("msg_{}", *hex);
    sink.event({StreamEvent::Started{id}});
    engine::sse::ChatStreamDecoder decoder;
    // Checked before masking, which may rewrite the text the heading is searched in.
    const bool profile = carries_profile(request);
    auto mask = std::make_shared<outbound_mask::OutboundMask>(
        outbound_mask::OutboundMask::with_names(outbound_mask::known_names()));
    // Read once, so the masking below and the flag in the options agree even if the setting
    // changes during the turn.
    const bool send_unmasked = settings::SEND_UNMASKED.load(std::memory_order_relaxed);
    if (!send_unmasked)
        for (auto& m : request.messages) m.content = mask->mask_text(m.content);
    UnmaskSink unmask(mask, sink);

    // The values are matched to SendOptions by position, so a field added or moved there must be
    // followed here. as_sent has to come after the masking loop, because it measures the request
    // as it now stands.
    SendOptions options{{TurnKind::conversation, profile}, as_sent(std::move(extras.send_manifest), request), extras.profile_agreed,
                        std::move(extras.exact_text), std::move(extras.thread_id)};
    options.masked_items = static_cast<std::uint32_t>(mask->entries().size());
    options.unmasked = send_unmasked;
    // Three results are possible: an error, an empty optional for a cancelled turn, or a finish
    // reason.
    auto finish = stream_reply(*this, request, options, unmask, cancel, decoder);
    if (!finish) {
        ProviderError error = unmasked(std::move(finish.error()), *mask);
        sink.event({StreamEvent::Failed{error}});
        return std::unexpected(error);
    }
    // Without this a reply whose last characters look like the start of a placeholder would lose
    // them. It runs for cancelled turns too, and before Finished.
    if (std::string rest = unmask.finish(); !rest.empty()) sink.event({StreamEvent::Text{std::move(rest)}});
    StreamOutcome out;
    out.id = id;
    // Unmasked from the decoder's whole text, so no placeholder is cut here, unlike in the
    // streamed pieces.
    out.text = mask->unmask(decoder.text());
    out.reasoning = mask->unmask(decoder.reasoning());
    // A cancelled turn keeps the text received so far but reports no tool calls or usage.
    if (*finish) {
        for (auto call : decoder.tool_calls()) {
            call.name = mask->unmask(call.name);
            call.arguments = mask->unmask(call.arguments);
            sink.event({StreamEvent::ToolCall{call}});
            out.tool_calls.push_back(std::move(call));
        }
        if (auto usage = decoder.usage()) {
            sink.event({StreamEvent::Usage{*usage}});
            out.usage = *usage;
        }
        out.finish = **finish;
        sink.event({StreamEvent::Finished{**finish}});
    } else {
        out.finish = FinishReason::Cancelled{};
        sink.event({StreamEvent::Finished{FinishReason::Cancelled{}}});
    }
    return out;
}

// The refusals come first, so a refused request never reaches the worker. After start, the loop
// leaves only by returning: on cancellation, a finished payload, the end of the body, a transport
// error, silence or a closed channel.
ProviderResult<std::optional<FinishReason>> stream_reply(const CloudProvider& provider, const ChatRequest& request,
                                                         const SendOptions& options, StreamSink& sink,
                                                         const CancelPair& cancel, Decoder& decoder) {
    using Done = ProviderResult<std::optional<FinishReason>>;
    const Done cancelled = std::optional<FinishReason>{};
    // Checked ahead of the refusals, so a turn already cancelled ends as cancelled and not as an
    // error.
    if (cancel.is_set()) return cancelled;
    if (!provider.enabled())
        return std::unexpected(ProviderError::Unavailable{fmt::format("{} is turned off", provider.label())});
    for (const auto& m : request.messages)
        if (!m.image_parts.empty())
            return std::unexpected(ProviderError::Unavailable{
                "images are not sent to a server on your network yet; send the message without them"});
    bool tools = !request.tools.empty();
    // Earlier messages count as well: a history holding one tool result is refused even when the
    // request offers no tools.
    for (const auto& m : request.messages) tools = tools || !m.tool_calls.empty() || m.role == Role::tool;
    if (tools)
        return std::unexpected(ProviderError::Unavailable{
            "tool calls are not sent to a server on your network yet; use a local model for tools"});
    // Consent is asked of conversations alone; key tests and model lists pass this check.
    if (options.description.kind == TurnKind::conversation && !options.profile_agreed &&
        options.description.carries_profile)
        return std::unexpected(ProviderError::Unavailable{
            "your profile is not sent to a server on your network until you have agreed to that; send without memory "
            "or use a local model"});

    auto server = OpenAiDialect().request(provider.base().url, request);
    if (!server) return std::unexpected(server.error());
    const Limits& limits = provider.limits();
    egress::HttpRequest out;
    out.kind = std::string(kind_word(options.description.kind));
    out.label = provider.label();
    out.detail = request.model;
    out.url = server->url;
    out.headers = with_bearer(provider.token(), std::move(server->headers));
    out.body = json::dump_body(server->body);
    out.thread_id = options.thread_id;
    // By default 15 s to connect, 120 s for the reply to begin and 60 s between reads. The loop
    // below keeps its own clock for the last two.
    out.connect_timeout = limits.transport;
    out.response_timeout = limits.reply;
    out.read_timeout = limits.idle;
    switch (options.description.kind) {
        case TurnKind::conversation: out.call = egress::CallKind::chat(options.description.carries_profile); break;
        case TurnKind::key_test: out.call = egress::CallKind::key_test(); break;
        case TurnKind::model_list: out.call = egress::CallKind::model_list(); break;
    }
    out.send_manifest = options.manifest;
    out.masked_items = options.masked_items;
    out.unmasked = options.unmasked;
    Stream stream = start(provider.transport(), std::move(out));

    // Empty until the worker reports a status; that decides which silence limit applies and how a
    // later failure is worded.
    std::optional<std::pair<std::uint16_t, std::optional<std::uint64_t>>> status;
    std::string error_body;
    bool payload_seen = false;
    // Lives outside the loop because an event may be split across two chunks.
    engine::sse::SseParser parser;
    auto last = Clock::now();
    // False while there is no status, so a chunk is decoded only after a 2xx answer; 204 passes,
    // 304 does not.
    auto ok = [&] { return status && status->first >= 200 && status->first <= 299; };
    for (;;) {
        // Looked at on each round, and a round waits at most one poll, so a cancel is noticed
        // within about 50 ms by default even when the server is silent.
        if (cancel.is_set()) return cancelled;
        WorkerMessage message;
        auto got = stream.next(limits.poll, message);
        // A regular ending announces itself with BodyEnd or a transport error, so a channel closed
        // without either is a failure.
        if (got == Stream::Wait::Closed)
            return std::unexpected(ProviderError::Connection{"the connection worker ended unexpectedly"});
        if (got == Stream::Wait::Timeout) {
            auto limit = status ? limits.idle : limits.reply;
            // Four polls of slack let the transport's own timeout report first: with the defaults
            // this fires after 120,200 ms before a status and 60,200 ms after it.
            if (Clock::now() - last > limit + 4 * limits.poll)
                return std::unexpected(
                    ProviderError::Connection{fmt::format("no data from the server for {} s", whole_seconds(limit))});
            continue;
        }
        // Any message restarts the silence clock, the status included, so a long reply is not cut
        // off while data keeps coming.
        last = Clock::now();
        if (auto* s = std::get_if<WorkerMessage::Status>(&message.value)) {
            status = std::pair{s->code, s->retry_after};
        } else if (auto* c = std::get_if<WorkerMessage::Chunk>(&message.value)) {
            if (!ok()) {
                // The size is tested before appending, so the text can pass the limit by one
                // chunk: 65,535 bytes plus a chunk of 4,096 gives 69,631. Later chunks are
                // dropped, yet the loop reads on to the end of the body.
                if (error_body.size() < 65'536) error_body += c->bytes;
                continue;
            }
            // Set when a payload ends the request. The callback can only stop the parser by
            // returning false, so the result is carried out to the loop here.
            std::optional<Done> ended;
            parser.each(c->bytes, [&](std::string_view payload) {
                if (cancel.is_set()) {
                    ended = cancelled;
                    return false;
                }
                auto complete = decoder.handle(payload, sink);
                if (!complete) {
                    ended = std::unexpected(complete.error());
                    return false;
                }
                // True means the decoder has seen the end of the stream, so the function returns
                // without waiting for the body to close.
                if (*complete) {
                    stream.settle(std::chrono::milliseconds(500));
                    auto finish = finish_of(decoder);
                    if (!finish) ended = std::unexpected(finish.error());
                    else ended = std::optional<FinishReason>(*finish);
                    return false;
                }
                // Reached only by a payload that was decoded without ending the stream.
                payload_seen = true;
                return true;
            });
            if (ended) return std::move(*ended);
        } else if (std::holds_alternative<WorkerMessage::BodyEnd>(message.value)) {
            if (!status) return std::unexpected(ProviderError::Connection{"the connection closed before a reply"});
            if (!ok()) return std::unexpected(http_error(status->first, error_body, status->second));
            // A key test asks only whether the server accepts the request, so a 2xx answer with no
            // such payload counts as a pass instead of a missing finish reason.
            if (options.description.kind == TurnKind::key_test && !payload_seen)
                return std::optional<FinishReason>(FinishReason::Stop{});
            // The body may close without an end marker; that is accepted when a finish reason had
            // already arrived.
            auto finish = finish_of(decoder);
            if (!finish) return std::unexpected(finish.error());
            return std::optional<FinishReason>(*finish);
        } else {
            auto kind = std::get<WorkerMessage::TransportError>(message.value).kind;
            if (!status) return std::unexpected(gate_failure(kind, false, whole_seconds(limits.reply)));
            // An error status outranks the transport failure that followed it, so a 401 whose body
            // broke off still reads as a rejected key.
            if (!ok()) return std::unexpected(http_error(status->first, error_body, status->second));
            return std::unexpected(gate_failure(kind, true, whole_seconds(limits.idle)));
        }
    }
}

}  // namespace tolvar::providers::cloud
