/*
 * Runs the asking side of the link over a Dialer: connect opens a stream, hello exchanges names
 * and models, and stream_reply sends one chat turn and feeds the answer to a sink. A reply
 * outlives its stream: the request id and the count of bytes received carry over from one attempt
 * to the next, so a broken stream is resumed where it stopped. Broken streams are retried within
 * limits, while answers that are refusals, errors or out of protocol end the call.
 */
#include "peer.h"

#include <thread>

#include "chat/records.h"
#include "device_link/primitives.h"
#include "frame.h"
#include "join.h"
#include "requests.h"
#include "tasks.h"
#include "timing.h"

namespace tolvar::link::peer {

namespace {

namespace r = wire::req;
namespace s = wire::resp;

constexpr std::string_view unexpected_answer = "Your computer answered something unexpected.";
// A reply here is stored like a local one, which holds at most
// max_message_chars characters: four bytes each at the most.
constexpr std::uint64_t max_reply_bytes = 4 * chat::max_message_chars;

// Checks length and characters only, without decoding: "abcd" passes, "abc" fails on its length,
// and an empty text passes.
bool base64_text(std::string_view text) {
    if (text.size() % 4) return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              c == '='))
            return false;
    return true;
}

// Sends a stop on the stream as soon as a flag is set; ends when told. The
// wait between looks ends early on the stop, so an attempt that is over does
// not linger for the rest of a poll.
class CancelWatch {
public:
    // The thread holds its own copy of the stop pair and a share of the stream. It sends at most
    // one Cancel and then ends.
    CancelWatch(const providers::CancelPair& stop, std::shared_ptr<SendStream> send)
        : thread_([stop, send = std::move(send)](std::stop_token token) {
              while (!token.stop_requested()) {
                  if (stop.is_set()) {
                      (void)frame::write(*send, wire::Req{r::Cancel{}});
                      return;
                  }
                  if (!sleep_unless_stopped(token, timing().cancel_poll)) return;
              }
          }) {}

private:
    // Its destructor requests a stop and joins, so no Cancel is written once the watch has gone
    // out of scope.
    std::jthread thread_;
};

enum class Next { done, retry };

}  // namespace

// The pieces are views, so the picture text must outlive them. The last may be shorter: a text one
// character longer than two full pieces gives three. An empty text gives none, so a file without a
// picture sends no Picture frame.
std::vector<std::string_view> picture_pieces(std::string_view base64) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0; at < base64.size(); at += host::max_piece) out.push_back(base64.substr(at, host::max_piece));
    return out;
}

// Without resume there is one try and no wait; with it, one try per configured delay, each after
// its own wait. A permission error ends the tries at once, as waiting would not lift a block.
std::expected<Duplex, LinkError> connect(Dialer& dialer, bool resume) {
    const std::size_t tries = resume ? timing().resume_delays.size() : 1;
    for (std::size_t i = 0; i < tries; ++i) {
        if (resume && timing().resume_delays[i].count() > 0) std::this_thread::sleep_for(timing().resume_delays[i]);
        auto opened = dialer.open();
        if (opened) return std::move(*opened);
        if (opened.error().kind == IoKind::permission_denied)
            return std::unexpected(LinkError::refused(wire::RefusalReason::blocked,
                                                      "All connections are blocked in your network settings."));
        // Drops the cached connection, so the next open does not reuse the one that just failed.
        dialer.reset();
    }
    // Asked only after every try has failed, so a pause that has ended does not stop a dialer that
    // can connect again.
    if (dialer.paused())
        return std::unexpected(LinkError::refused(wire::RefusalReason::paused,
                                                  "That device paused sharing. Open Tolvar on it to continue."));
    return std::unexpected(LinkError::unreachable());
}

std::expected<Outcome, LinkError> stream_reply(Dialer& dialer, const chat::remote::RemoteRequest& request,
                                               const providers::CancelPair& stop, chat::remote::RemoteSink& sink) {
    // A picture that is not base64 text can never go out: no attempt would
    // fare better, so the reply ends before anything is sent.
    for (const auto& f : request.files)
        if (!f.image.empty() && !base64_text(f.image))
            return std::unexpected(LinkError::failed("A picture of this message could not be sent to your computer."));
    auto random = device_link::random_bytes(12);
    if (!random) return std::unexpected(LinkError::from(random.error()));
    // One id serves all attempts, which lets a later Resume name the reply that an earlier attempt
    // started.
    const std::string req = device_link::hex(*random);
    // Counts text bytes handed to the sink, and doubles as the offset to resume from. After pieces
    // of 5 and 7 bytes it is 12, a Resume asks from 12, and the next piece must say it starts at
    // 12.
    std::uint64_t received = 0;
    // Once true, the computer has the turn, so later attempts resume it instead of sending it
    // again.
    bool accepted = false;
    int retries = 0;
    auto cancelled = [] { return Outcome{"cancelled", 0}; };

    while (true) {
        // Before acceptance a stop can end here with nothing more sent. Afterwards the loop goes
        // on, because the computer still has to be told.
        if (stop.is_set() && !accepted) return cancelled();
        auto stream = connect(dialer, retries > 0);
        if (!stream) return std::unexpected(stream.error());

        // One attempt: Next::retry when it broke, else the call's result.
        std::optional<std::expected<Outcome, LinkError>> result;
        bool sent = true;
        if (!accepted) {
            for (std::size_t i = 0; i < request.files.size() && sent; ++i) {
                // Pictures go before the Chat frame, tied to their file by request id and index;
                // the last piece is marked. If an attempt breaks before acceptance, the next one
                // sends them all again.
                auto pieces = picture_pieces(request.files[i].image);
                for (std::size_t p = 0; p < pieces.size() && sent; ++p)
                    sent = frame::write(*stream->send, wire::Req{r::Picture{request.chat, req, i, std::string(pieces[p]),
                                                                            p + 1 == pieces.size()}})
                               .has_value();
            }
            if (sent) {
                r::Chat chat{request.chat, req, request.text, request.model, {}, request.thinking};
                // The image is left out, having gone ahead in pieces.
                for (const auto& f : request.files) chat.files.push_back({f.name, f.mime, f.kind, f.text, f.bytes});
                sent = frame::write(*stream->send, wire::Req{std::move(chat)}).has_value();
            }
        } else {
            sent = frame::write(*stream->send, wire::Req{r::Resume{request.chat, req, received}}).has_value();
        }
        if (sent) {
            // Started only when the request is fully written, so a Cancel cannot land among its
            // frames. On a resumed reply whose stop is already set, it sends the Cancel right
            // away.
            CancelWatch watch(stop, stream->send);
            bool first = true;
            while (!result) {
                // A computer that started and then went quiet is left like one
                // that broke: the attempt resumes, and the attempts run out.
                const Deadline deadline = Clock::now() + (first ? timing().first_reply : timing().later_reply);
                auto reply = frame::read<wire::Resp>(*stream->recv, deadline);
                first = false;
                if (!reply) {
                    // Bytes that do not parse would not get better on a new stream, so they end
                    // the reply; other read errors lead to another attempt.
                    if (reply.error().kind == IoKind::invalid_data)
                        result = std::unexpected(LinkError::failed(std::string(unexpected_answer)));
                    break;
                }
                // The stream ended without a closing answer, which counts as broken.
                if (!*reply) break;
                const auto& resp = **reply;
                if (resp.is<s::Started>()) {
                    accepted = true;
                } else if (resp.is<s::Memories>()) {
                    sink.memories(resp.as<s::Memories>().used, resp.as<s::Memories>().available);
                } else if (resp.is<s::Text>()) {
                    // Text proves the turn was taken, even if no Started came before it.
                    accepted = true;
                    const auto& text = resp.as<s::Text>();
                    // A gap or a repeat would corrupt what the sink has already been given, so the
                    // offset must match exactly. The size limit after it covers the whole reply,
                    // not one piece.
                    if (text.at != received)
                        result = std::unexpected(LinkError::failed("The reply from your computer arrived out of order."));
                    else if (received + text.text.size() > max_reply_bytes)
                        result = std::unexpected(LinkError::failed("The reply from your computer was longer than a reply may be."));
                    else {
                        received += text.text.size();
                        sink.token(text.text);
                    }
                } else if (resp.is<s::Done>()) {
                    // The computer's byte total must equal the count here, or text was lost. A
                    // "cancelled" finish that this side did not ask for is reported as
                    // unreachable, so it is not taken for the person's own stop.
                    const auto& done = resp.as<s::Done>();
                    if (done.bytes != received)
                        result = std::unexpected(LinkError::failed("The reply from your computer was cut short."));
                    else if (done.finish == "cancelled" && !stop.is_set())
                        result = std::unexpected(LinkError::unreachable());
                    else
                        result = Outcome{done.finish, done.tokens};
                } else if (resp.is<s::Error>()) {
                    result = std::unexpected(LinkError::failed(resp.as<s::Error>()));
                } else if (resp.is<s::Refused>()) {
                    const auto& refused = resp.as<s::Refused>();
                    result = std::unexpected(LinkError::refused(refused.reason, refused.message));
                } else if (resp.is<s::Gone>()) {
                    result = std::unexpected(LinkError::failed("Your computer no longer has this reply."));
                } else {
                    result = std::unexpected(LinkError::failed(std::string(unexpected_answer)));
                }
            }
        }
        if (result) return std::move(*result);
        // If the request could not be sent, a stopped reply that was already accepted tries again,
        // so the Cancel can still reach the computer.
        if (sent && stop.is_set()) return cancelled();
        dialer.reset();
        // Counts broken attempts over the whole reply; progress in between does not set it back.
        if (++retries >= max_attempts) return std::unexpected(LinkError::unreachable());
    }
}

// Tries twice, but only for a stream that broke while writing or reading. A failed connect, or a
// stream that ends without an answer, returns at once.
std::expected<Hello, LinkError> hello(Dialer& dialer, std::string_view my_name) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto stream = connect(dialer, false);
        if (!stream) return std::unexpected(stream.error());
        bool sent = frame::write(*stream->send, wire::Req{r::Hello{std::string(my_name)}}).has_value();
        // Only a placeholder for when sending failed; the test of sent below keeps it from being
        // read as an answer.
        Io<std::optional<wire::Resp>> reply = std::optional<wire::Resp>{};
        if (sent) reply = frame::read<wire::Resp>(*stream->recv, Clock::now() + timing().first_reply);
        (void)stream->send->finish();
        if (!sent || !reply) {
            dialer.reset();
            continue;
        }
        if (!*reply) return std::unexpected(LinkError::failed(std::string(unexpected_answer)));
        const auto& resp = **reply;
        if (resp.is<s::Hello>()) return Hello{resp.as<s::Hello>().name, resp.as<s::Hello>().models};
        if (resp.is<s::Error>()) return std::unexpected(LinkError::failed(resp.as<s::Error>()));
        if (resp.is<s::Refused>()) {
            const auto& refused = resp.as<s::Refused>();
            // The paired-device limit becomes its own error, carrying the number limit_in takes
            // from the message, so the sentence shown is built on this side by peer_limit_text.
            if (refused.reason != wire::RefusalReason::peer_limit_reached)
                return std::unexpected(LinkError::refused(refused.reason, refused.message));
            return std::unexpected(LinkError::peer_limit(limit_in(refused.message)));
        }
        return std::unexpected(LinkError::failed(std::string(unexpected_answer)));
    }
    return std::unexpected(LinkError::unreachable());
}

}  // namespace tolvar::link::peer
