/*
 * Reads HTTP/1.x responses from a socket and decodes them piece by piece, however the bytes happen
 * to be split. EngineConnection::next_chunk receives bytes and passes them to
 * ResponseDecoder::feed, which buffers the head up to the blank line and lets parse_head pick the
 * body framing. Later bytes go straight to that framing: a fixed length, chunks, or everything
 * until the peer closes. The decoder's complete_ flag ends the exchange, and read_body repeats
 * next_chunk until then while enforcing its silence and size limits.
 */
#include "engine/http.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "ascii.h"
#include "failure_injection.h"
#include "utf8.h"

namespace tolvar::engine {
namespace {

// Bounds how much is buffered while the blank line that ends the head has still not arrived.
constexpr std::size_t head_limit = 65536;
// Applies to each chunk size line and each trailer line separately, since the line buffer is
// emptied at every newline.
constexpr std::size_t chunk_line_limit = 4096;
constexpr std::size_t receive_size = 8192;

IoError invalid_data(std::string text) { return IoError{IoErrorKind::invalid_data, std::move(text)}; }

// Runs of white space count as one break, so "HTTP/1.1  200 OK" gives three words and no empty
// ones. The words are views into the argument, which must outlive them.
std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0, start = std::string_view::npos;
    while (at < text.size()) {
        // next moves at past a whole code point, so the starting offset is kept first; a word must
        // end before the space, not after it.
        const std::size_t here = at;
        const bool space = utf8::is_white_space(utf8::next(text, at));
        if (space && start != std::string_view::npos) {
            words.push_back(text.substr(start, here - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = here;
        }
    }
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

// Changes only A to Z, independent of locale, and leaves bytes of multi-byte characters as they
// are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

IoError IoError::from_errno(int code) { return IoError{IoErrorKind::os, std::strerror(code), code}; }

// Takes the head without its closing blank line. Besides the status it settles how the body will
// be delimited, so it has to run before any body byte is decoded.
IoResult<void> ResponseDecoder::parse_head(std::string_view head) {
    if (!utf8::is_valid(head)) return std::unexpected(invalid_data("response head is not text"));
    if (head.empty()) return std::unexpected(invalid_data("empty response"));

    std::size_t line_end = head.find("\r\n");
    // With no line break, line_end is npos: the whole head is the status line and the header loop
    // below is skipped.
    const std::string_view first = head.substr(0, line_end);
    const auto words = split_white_space(first);
    if (words.empty() || !words[0].starts_with("HTTP/1.")) {
        return std::unexpected(invalid_data("not an HTTP/1.x response"));
    }
    // The 65535 ceiling makes the cast to 16 bits lossless. For "HTTP/1.1 200 OK" the second word
    // gives 200; a status line with one word is refused.
    const auto status = words.size() > 1 ? ascii::parse_unsigned(words[1], 10, 65535) : std::nullopt;
    if (!status) return std::unexpected(invalid_data("bad status code"));
    status_ = static_cast<std::uint16_t>(*status);

    std::optional<std::uint64_t> content_length;
    bool chunked = false;
    while (line_end != std::string_view::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = ascii_lower(utf8::trim(line.substr(0, colon)));
        const std::string_view value = utf8::trim(line.substr(colon + 1));
        if (name == "content-length") {
            content_length = ascii::parse_unsigned(value);
        } else if (name == "transfer-encoding") {
            if (ascii_lower(value).find("chunked") != std::string::npos) chunked = true;
        }
    }

    // Chunked framing wins over a content length when both are present, as HTTP/1.1 requires. With
    // neither, the body lasts until the connection closes.
    if (chunked) {
        framing_ = Chunked{};
    } else if (content_length) {
        framing_ = FixedLength{*content_length};
        // feed_body returns early on empty input, so a zero length has to be marked complete here
        // or the reader would wait for bytes that never come.
        if (*content_length == 0) complete_ = true;
    } else {
        framing_ = UntilClose{};
    }
    // These statuses end at the head whatever framing the headers announced.
    if (*status_ == 204 || *status_ == 304 || (*status_ >= 100 && *status_ <= 199)) complete_ = true;
    return {};
}

// Adds decoded bytes to the end of body without clearing it, and ignores input once the response
// is complete.
IoResult<void> ResponseDecoder::feed(std::string_view bytes, std::string& body) {
    if (complete_) return {};
    if (head_pending()) {
        // Search from a little before the new bytes: the blank line may be
        // split across receives.
        const std::size_t from = head_buffer_.size() >= 3 ? head_buffer_.size() - 3 : 0;
        // The search start was computed from the old size, so this append must come after it. If
        // 50 buffered bytes end in "\r\n\r", the search starts at 47 and a lone "\n" completes the
        // match there.
        head_buffer_.append(bytes);
        if (head_buffer_.size() < 4) return {};
        const std::size_t blank = head_buffer_.find("\r\n\r\n", from);
        if (blank == std::string::npos) {
            if (head_buffer_.size() > head_limit) return std::unexpected(invalid_data("response head too large"));
            return {};
        }
        // The local string owns the bytes that both views below point into, so it must live until
        // the body part has been fed.
        std::string buffer = std::exchange(head_buffer_, std::string());
        if (auto parsed = parse_head(std::string_view(buffer).substr(0, blank)); !parsed) return parsed;
        if (complete_) return {};
        // The same receive may already carry body bytes; they begin four past the match, after the
        // blank line itself.
        return feed_body(std::string_view(buffer).substr(blank + 4), body);
    }
    return feed_body(bytes, body);
}

IoResult<void> ResponseDecoder::feed_body(std::string_view bytes, std::string& body) {
    if (bytes.empty() || complete_) return {};
    if (auto* fixed = std::get_if<FixedLength>(&framing_)) {
        // Taking the smaller count keeps remaining from wrapping below zero. With 5 left and 8
        // bytes arriving, 5 are kept and the other 3 dropped.
        const std::uint64_t take = std::min<std::uint64_t>(fixed->remaining, bytes.size());
        body.append(bytes.substr(0, take));
        fixed->remaining -= take;
        if (fixed->remaining == 0) complete_ = true;
        return {};
    }
    if (std::holds_alternative<UntilClose>(framing_)) {
        body.append(bytes);
        return {};
    }
    return feed_chunked(std::get<Chunked>(framing_), bytes, body);
}

// A state machine whose step, counters and partial line persist between calls, so input may break
// at any byte. For "4\r\nWiki\r\n0\r\n\r\n" it reads size 4, copies "Wiki", skips two bytes, reads
// size 0, then meets the empty trailer line and completes.
IoResult<void> ResponseDecoder::feed_chunked(Chunked& chunked, std::string_view bytes, std::string& body) {
    std::size_t at = 0;
    while (at < bytes.size() && chunk_step_ != ChunkStep::done) {
        switch (chunk_step_) {
            case ChunkStep::size_line:
            case ChunkStep::trailer_lines: {
                const char c = bytes[at++];
                if (c != '\n') {
                    if (chunked.line.size() >= chunk_line_limit) {
                        return std::unexpected(invalid_data("chunk header line too long"));
                    }
                    chunked.line.push_back(c);
                    break;
                }
                std::string line = std::exchange(chunked.line, std::string());
                // The carriage return is optional, so lines ending in a bare newline are accepted
                // too.
                if (line.ends_with('\r')) line.pop_back();
                if (chunk_step_ == ChunkStep::trailer_lines) {
                    // Trailer fields are read and discarded; only the empty line after them ends
                    // the body.
                    if (line.empty()) {
                        chunk_step_ = ChunkStep::done;
                        complete_ = true;
                    }
                    break;
                }
                // Anything from a semicolon on is a chunk extension and is dropped: "1a;x=y"
                // leaves "1a", which is 26 in hexadecimal.
                const std::string_view size_text = std::string_view(line).substr(0, line.find(';'));
                if (!utf8::is_valid(size_text)) return std::unexpected(invalid_data("chunk size is not text"));
                const std::string_view trimmed = utf8::trim(size_text);
                const auto size = ascii::parse_unsigned(trimmed, 16);
                if (!size) return std::unexpected(invalid_data("bad chunk size " + utf8::debug_quoted(trimmed)));
                if (*size == 0) {
                    chunk_step_ = ChunkStep::trailer_lines;
                } else {
                    chunk_step_ = ChunkStep::chunk_data;
                    chunk_remaining_ = *size;
                }
                break;
            }
            case ChunkStep::chunk_data: {
                const std::uint64_t take = std::min<std::uint64_t>(chunk_remaining_, bytes.size() - at);
                body.append(bytes.substr(at, take));
                at += take;
                chunk_remaining_ -= take;
                if (chunk_remaining_ == 0) {
                    chunk_step_ = ChunkStep::skip_line_end;
                    // The line end after the data is not part of the chunk size. Counting it down
                    // byte by byte lets its two characters arrive in different receives.
                    skip_count_ = 2;
                }
                break;
            }
            case ChunkStep::skip_line_end:
                ++at;
                if (--skip_count_ == 0) chunk_step_ = ChunkStep::size_line;
                break;
            case ChunkStep::done:
                break;
        }
    }
    return {};
}

// Tells a normal end from a truncated one: closing is how an until-close body finishes, while in a
// pending head, fixed length or chunked body it is an error.
IoResult<void> ResponseDecoder::closed() {
    if (complete_) return {};
    if (std::holds_alternative<UntilClose>(framing_)) {
        complete_ = true;
        return {};
    }
    if (head_pending()) return std::unexpected(IoError{IoErrorKind::unexpected_eof, "connection closed before a response"});
    return std::unexpected(IoError{IoErrorKind::unexpected_eof, "connection closed before the body was complete"});
}

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
EngineConnection::EngineConnection(EngineConnection&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)),
      kind_(other.kind_),
      read_step_(other.read_step_),
      decoder_(std::move(other.decoder_)) {}

EngineConnection& EngineConnection::operator=(EngineConnection&& other) noexcept {
    if (this != &other) {
        // The socket held so far is closed before it is overwritten, or its descriptor would leak.
        if (socket_ >= 0) ::close(socket_);
        socket_ = std::exchange(other.socket_, -1);
        kind_ = other.kind_;
        read_step_ = other.read_step_;
        decoder_ = std::move(other.decoder_);
    }
    return *this;
}

EngineConnection::~EngineConnection() {
    if (socket_ >= 0) ::close(socket_);
}

// Gives one outcome per call: body bytes, the end, an idle step or an error.
ReadStep EngineConnection::next_chunk() {
    if (decoder_.complete()) return {ReadStep::End{}};
    char buffer[receive_size];
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        const ssize_t received = ::recv(socket_, buffer, sizeof buffer, 0);
        if (received < 0) {
            const int code = errno;
            // A receive that ran out of time is reported as idle, not as a failure, leaving the
            // caller to decide how much silence to accept.
            if (code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT) return {ReadStep::Idle{}};
            if (code == EINTR) continue;
            return {IoError::from_errno(code)};
        }
        if (received == 0) {
            if (auto ended = decoder_.closed(); !ended) return {ended.error()};
            return {ReadStep::End{}};
        }
        std::string body;
        if (auto fed = decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(received)), body); !fed) {
            return {fed.error()};
        }
        // Bytes go out even when they complete the response; the next call then reports the end
        // from the check at its top.
        if (!body.empty()) return {ReadStep::Bytes{std::move(body)}};
        if (decoder_.complete()) return {ReadStep::End{}};
        // Head bytes and chunk markers produce no body, so the loop goes round again. This check
        // keeps a trickle of them from holding the call much beyond one read step.
        if (std::chrono::steady_clock::now() - started >= read_step_) return {ReadStep::Idle{}};
    }
}

// idle_budget counts idle steps in a row, not time: with 3, the third consecutive one fails, and
// any body bytes start the count again.
IoResult<std::string> read_body(EngineConnection& connection, std::uint64_t idle_budget, std::uint64_t byte_cap) {
    std::string body;
    std::uint64_t idle = 0;
    for (;;) {
        ReadStep step = connection.next_chunk();
        if (auto* bytes = std::get_if<ReadStep::Bytes>(&step.value)) {
            body += bytes->bytes;
            // A body of exactly byte_cap passes. The check follows the append, so the string can
            // briefly exceed the cap by one received piece.
            if (body.size() > byte_cap) {
                return std::unexpected(invalid_data("response body too large"));
            }
            idle = 0;
        } else if (step.is<ReadStep::Idle>()) {
            if (++idle >= idle_budget) return std::unexpected(IoError{IoErrorKind::timed_out, "response timed out"});
#if TOLVAR_TEST_HOOKS
            // A test holds the read at one silent step of its choosing (from
            // 1), so the budget is judged by its steps, not by a clock.
            failure_injection::gate_at(fmt::format("engine::read_body::idle::{}", idle));
#endif
        } else if (step.is<ReadStep::End>()) {
            return body;
        } else {
            return std::unexpected(step.as<IoError>());
        }
    }
}

}  // namespace tolvar::engine
