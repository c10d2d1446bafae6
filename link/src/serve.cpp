#include "serve.h"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "frame.h"
#include "requests.h"
#include "timing.h"

namespace tolvar::link::host {

namespace {

namespace r = wire::req;
namespace s = wire::resp;
using wire::RefusalReason;
using wire::Resp;

struct Serving {
    const std::shared_ptr<Host>& host;
    const std::shared_ptr<Conn>& conn;
    const Duplex& stream;
    PictureTable pictures;

    bool send(const Resp& response) {
        auto written = frame::write(*stream.send, response);
        if (!written) return false;
        conn->sent += *written;
        return true;
    }
};

// Back to the start of the character that `at` falls in.
std::size_t char_boundary(std::string_view text, std::size_t at) {
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

// Reads the stream while a reply runs: a cancel stops the reply; a broken
// stream wakes the writer, which then leaves the reply to the watchdog.
void watch_cancel(RecvStream& recv, ReplyState& state, std::atomic<bool>& gone) {
    while (true) {
        auto request = frame::read<wire::Req>(recv);
        if (!request || !*request) {
            if (!request && request.error().kind == IoKind::broken) {
                gone = true;
                state.wake();
            }
            return;
        }
        if ((*request)->is<r::Cancel>()) {
            state.cancel();
            return;
        }
    }
}

void stream_reply(Serving& serving, const std::shared_ptr<ReplyState>& state, std::uint64_t offset,
                  bool with_memories) {
    ++state->watchers;
    std::atomic<bool> gone{false};
    std::jthread reader([&] { watch_cancel(*serving.stream.recv, *state, gone); });
    bool memories_sent = !with_memories;
    bool write_failed = false;
    std::optional<Clock::time_point> last_text;
    while (true) {
        const auto seen = state->version();
        struct Look {
            std::string chunk;
            std::optional<std::pair<std::uint32_t, std::uint32_t>> memories;
            std::optional<std::variant<ReplyState::Done, ReplyState::Failed>> end;
            std::uint64_t total = 0;
        };
        auto look = state->with_body([&](ReplyState::Body& b) {
            Look l;
            if (offset < b.text.size()) {
                auto end = char_boundary(b.text, std::min<std::size_t>(b.text.size(), offset + max_text_chunk));
                l.chunk = b.text.substr(offset, end - offset);
            }
            l.memories = b.memories;
            l.end = b.end;
            l.total = b.text.size();
            return l;
        });
        if (look.memories && !memories_sent) {
            memories_sent = true;
            if (!serving.send(Resp{s::Memories{look.memories->first, look.memories->second}})) {
                write_failed = true;
                break;
            }
            continue;
        }
        if (!look.chunk.empty()) {
            if (last_text) {
                auto since = Clock::now() - *last_text;
                // Look again after the wait, so the frame carries the text
                // that arrived meanwhile, not only what was there before it.
                if (since < timing().text_spacing) {
                    std::this_thread::sleep_for(timing().text_spacing - since);
                    continue;
                }
            }
            const auto n = look.chunk.size();
            if (!serving.send(Resp{s::Text{offset, std::move(look.chunk)}})) {
                write_failed = true;
                break;
            }
            offset += n;
            last_text = Clock::now();
            continue;
        }
        if (look.end) {
            if (auto* done = std::get_if<ReplyState::Done>(&*look.end))
                serving.send(Resp{s::Done{done->finish, done->tokens, look.total}});
            else {
                const auto& failed = std::get<ReplyState::Failed>(*look.end);
                serving.send(Resp{s::Error{failed.kind, failed.message}});
            }
            break;
        }
        if (gone) {
            write_failed = true;
            break;
        }
        state->wait_change(seen);
    }
    serving.stream.recv->stop();
    reader.join();
    --state->watchers;
    if (write_failed && !state->ended()) serving.host->watch_orphan(state);
}

void pair(Serving& serving, const r::Pair& request) {
    auto& host = *serving.host;
    const auto& peer = serving.conn->device();
    if (!host.pairs().is_paired(peer) && host.pairs().paired_count() >= host.limit()) {
        serving.send(refuse(RefusalReason::peer_limit_reached, fmt::format("Up to {} paired devices are supported for smooth home Wi-Fi speed. Remove an unused device to pair another.", host.limit())));
        return;
    }
    auto redeemed = host.offers().redeem(Clock::now(), host.own_id(), peer, request.proof);
    if (std::holds_alternative<pairing::Wrong>(redeemed)) {
        serving.send(refuse(RefusalReason::pair_closed, "That code did not match. Check it and try again."));
        return;
    }
    if (std::holds_alternative<pairing::Closed>(redeemed)) {
        serving.send(refuse(RefusalReason::pair_closed,
                            "That code has run out or was already used. Show a new one on your computer."));
        return;
    }
    const auto& code = std::get<pairing::Redeemed>(redeemed).code;
    std::optional<device_link::DeviceKind> kind;
    if (request.kind) kind = device_link::kind_from_text(*request.kind);
    auto stored = host.pairs().add_kind(peer, request.name, std::nullopt, kind);
    if (!stored) {
        std::fprintf(stderr, "tolvar-link: could not save a pairing: %s\n", stored.error().c_str());
        serving.send(Resp{s::Error{"store", "Your computer could not save the pairing. Show a new code on your "
                                            "computer and try again."}});
        return;
    }
    serving.conn->paired = true;
    serving.send(Resp{s::Paired{host.my_name(), pairing::server_confirm(code, host.own_id(), peer),
                                std::string(device_link::name_of(host.kind()))}});
}

void chat(Serving& serving, const r::Chat& request) {
    auto& host = *serving.host;
    const auto& peer = serving.conn->device();
    auto files = take_files(serving.pictures, request.chat, request.req, request.files);
    if (!files) {
        serving.send(bad_request(files.error()));
        return;
    }
    if (!request.model) {
        serving.send(bad_request("Pick a model on your computer."));
        return;
    }
    if (!host.backend().has_model(*request.model)) {
        serving.send(bad_request("That model is not on your computer. Pick one from the list."));
        return;
    }
    auto use = host.audit().chat_use(peer);
    if (!use) {
        if (!use.error())
            serving.send(refuse(RefusalReason::blocked, "All connections are blocked in your network settings."));
        else
            serving.send(refuse(RefusalReason::not_paired, "This device is not paired."));
        return;
    }
    (*use)->finish(0, 0, false);
    auto [taken, state] = host.take_reply(peer, request.chat, request.req);
    if (taken == Host::Taken::busy) {
        serving.send(refuse(RefusalReason::busy, "Your device is still answering in this chat."));
        return;
    }
    if (taken == Host::Taken::fresh) {
        backend::ChatStart start{request.chat, request.text, request.model, std::move(*files), request.thinking};
        auto handle = host.backend().start(peer, std::move(start), state);
        if (!handle) {
            // The state ends with the error too: a retry of the same request
            // that took this state while the start ran hears it and ends.
            state->error("start", handle.error());
            host.drop_reply(peer, request.chat, *state);
            serving.send(Resp{s::Error{"start", handle.error()}});
            return;
        }
        state->set_handle(std::move(*handle));
    }
    if (!serving.send(Resp{s::Started{}})) return;
    stream_reply(serving, state, 0, true);
}

void resume(Serving& serving, const r::Resume& request) {
    auto state = serving.host->find_reply(serving.conn->device(), request.chat, request.req);
    const bool usable = state && state->with_body([&](ReplyState::Body& b) {
        return request.at <= b.text.size() && char_boundary(b.text, request.at) == request.at;
    });
    if (!usable) {
        serving.send(Resp{s::Gone{}});
        return;
    }
    if (!serving.send(Resp{s::Started{}})) return;
    stream_reply(serving, state, request.at, false);
}

void handle_request(Serving& serving, const wire::Req& request) {
    auto& host = *serving.host;
    if (auto problem = check_request(request)) {
        serving.send(bad_request(*problem));
        return;
    }
    if (request.is<r::Pair>()) return pair(serving, request.as<r::Pair>());
    if (!host.pairs().is_paired(serving.conn->device())) {
        serving.send(refuse(RefusalReason::not_paired, "This device is not paired."));
        return;
    }
    if (host.paused() && !request.is<r::Cancel>()) {
        serving.send(refuse(RefusalReason::paused,
                            fmt::format("{} paused sharing. Open Tolvar on it to continue.", host.my_name())));
        return;
    }
    if (request.is<r::Hello>()) {
        serving.send(Resp{s::Hello{host.my_name(), host.backend().models()}});
    } else if (request.is<r::Chat>()) {
        chat(serving, request.as<r::Chat>());
    } else if (request.is<r::Resume>()) {
        resume(serving, request.as<r::Resume>());
    }
}

}  // namespace

void serve(const std::shared_ptr<Host>& host, const std::shared_ptr<Conn>& conn, const Duplex& stream) {
    Serving serving{host, conn, stream, {}};
    while (true) {
        auto raw = frame::read_raw(*stream.recv, Clock::now() + timing().frame_wait);
        if (!raw || !*raw) return;
        conn->received += (*raw)->size();
        auto value = json::parse(std::string_view(**raw).substr(4));
        if (!value) return;
        auto request = wire::Req::from_json(*value);
        if (!request) return;
        if (request->is<wire::req::Picture>()) {
            const auto& p = request->as<wire::req::Picture>();
            // Only a paired device may have pictures held for it.
            if (!host->pairs().is_paired(conn->device())) {
                serving.send(refuse(RefusalReason::not_paired, "This device is not paired."));
                return;
            }
            auto problem = check_request(*request);
            if (!problem) problem = hold_picture(serving.pictures, p.chat, p.req, p.file, p.data, p.last);
            if (problem) {
                serving.send(bad_request(*problem));
                return;
            }
            continue;
        }
        handle_request(serving, *request);
        (void)stream.send->finish();
        return;
    }
}

}  // namespace tolvar::link::host
