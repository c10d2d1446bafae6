/*
 * Talks HTTP/1.1 to a model engine on the same machine, over a Unix socket when the endpoint has a
 * path and over loopback TCP otherwise. open_request connects, sets the socket timeouts and sends
 * the whole request; the reply is then read in steps of read_step. Plain JSON calls go through
 * exchange, which turns transport, status and parse failures into provider errors, and its callers
 * then check the shape of their own replies. chat_stream reads its reply piece by piece instead,
 * through an SSE parser and then a decoder that is handed the caller's sink.
 */
#include "engine/client.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "engine/random.h"
#include "engine/sse.h"
#include "engine/test_notes.h"
#include "utf8.h"

namespace tolvar::engine {
namespace {

using providers::ProviderError;
using providers::ProviderResult;
using providers::StreamEvent;
using Clock = std::chrono::steady_clock;

// Byte caps handed to read_body: 8 MiB for the JSON answers of exchange, 64 KiB for health replies
// and for the body of a refused chat.
constexpr std::uint64_t json_body_cap = 8 * 1024 * 1024;
constexpr std::uint64_t small_body_cap = 64 * 1024;
constexpr std::size_t error_body_chars = 2000;
constexpr auto send_timeout = std::chrono::seconds(10);

IoError invalid_input(std::string text) { return IoError{IoErrorKind::invalid_input, std::move(text)}; }

// Closes the socket unless released: every early return of open_request
// must not leak it.
struct SocketGuard {
    // A negative value means there is nothing to close, which covers both a failed ::socket call
    // and a descriptor already handed on by release().
    int fd;
    ~SocketGuard() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

// Splits the duration into the whole seconds and leftover microseconds of a timeval: 1.5 s becomes
// tv_sec 1 and tv_usec 500000. Zero and negative durations are refused.
IoResult<void> set_timeout(int fd, int option, std::chrono::nanoseconds duration) {
    if (duration <= std::chrono::nanoseconds::zero()) return std::unexpected(invalid_input("cannot set a 0 duration timeout"));
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    // A duration under one microsecond, such as 500 ns, is cut to 0 by the cast above and is
    // raised to the shortest real timeout.
    if (micros == 0) micros = 1;  // a zero timeval would mean "wait forever"
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(micros / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(IoError::from_errno(errno));
    return {};
}

// Connects with a deadline, which a blocking connect does not offer: the socket starts
// non-blocking, poll waits for the outcome, and the socket is made blocking again before it is
// handed to the caller, who then owns it.
IoResult<int> connect_tcp(std::uint16_t port, std::chrono::nanoseconds timeout) {
    if (timeout <= std::chrono::nanoseconds::zero()) return std::unexpected(invalid_input("cannot set a 0 duration timeout"));
    SocketGuard socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (socket.fd < 0) return std::unexpected(IoError::from_errno(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(IoError::from_errno(errno));
        // The deadline is fixed once, outside the loop, so that interrupted or early polls do not
        // start the timeout afresh.
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // Rounds up, so 0.4 ms left polls for 1 ms instead of spinning on zero timeouts. Once
            // the deadline has passed the value is 0 or less and the call reports a timeout.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::unexpected(IoError{IoErrorKind::timed_out, "connection timed out", ETIMEDOUT});
            pollfd waiting{socket.fd, POLLOUT, 0};
            const int ready = ::poll(&waiting, 1, static_cast<int>(std::min<long long>(left, INT32_MAX)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return std::unexpected(IoError::from_errno(errno));
            // An expired poll is not an error by itself; the next round finds no time left and
            // returns the timeout from there.
            if (ready == 0) continue;
            // A socket also turns writable when the connect has failed, so the real outcome must
            // be fetched from SO_ERROR; a refused connection shows up here and not in poll's
            // result.
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                return std::unexpected(IoError::from_errno(errno));
            }
            if (error != 0) return std::unexpected(IoError::from_errno(error));
            break;
        }
    }
    // Back to blocking mode, because the receive and send timeouts set later have an effect only
    // on blocking calls; a non-blocking read would return at once with no data.
    const int flags = ::fcntl(socket.fd, F_GETFL);
    if (flags < 0 || ::fcntl(socket.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::unexpected(IoError::from_errno(errno));
    }
    return socket.release();
}

IoResult<int> connect_unix(std::string_view path) {
    // sun_path is read as a C string, so an embedded null byte would silently cut the path short
    // and name another socket.
    if (path.find('\0') != std::string_view::npos) {
        return std::unexpected(invalid_input("paths must not contain interior null bytes"));
    }
    // With at most 103 bytes copied into the zeroed sun_path, a terminating zero remains after the
    // path. A path of 104 bytes is refused before a socket is made.
    if (path.size() > 103) return std::unexpected(invalid_input("path must be shorter than SUN_LEN"));
    SocketGuard socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (socket.fd < 0) return std::unexpected(IoError::from_errno(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    for (;;) {
        if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
        if (errno == EINTR) continue;
        return std::unexpected(IoError::from_errno(errno));
    }
    return socket.release();
}

// Sends until nothing is left, since one send may take only part of the bytes: if 4096 of 10000 go
// out, the view moves on and the next round offers the other 5904.
IoResult<void> send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: an engine that went away must give an error, not SIGPIPE.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

// The two send failures that open_request passes over. A send that runs into its timeout carries a
// different code and so remains an error.
bool peer_went_away(const IoError& error) {
    return error.kind == IoErrorKind::os && (error.os_code == EPIPE || error.os_code == ECONNRESET);
}

// Limits the text by characters, not bytes, so that a long error page does not travel whole inside
// the provider error.
std::string error_body(std::string_view bytes) {
    return std::string(utf8::first_chars(utf8::lossy(bytes), error_body_chars));
}

ProviderError connection_error(const IoError& error) { return ProviderError::Connection{error.text}; }

// Floats go out as the double of the float; non-finite ones as null.
nlohmann::json float_value(float value) {
    if (!std::isfinite(value)) return nullptr;
    return static_cast<double>(value);
}

// Copies a value into the plain nlohmann::json type, whose objects keep their keys in sorted
// order: {"b":1,"a":2} comes out as {"a":2,"b":1}, at each depth. Array order is kept. Types
// without a case of their own, null among them, become null.
nlohmann::json sorted(const json::Value& value) {
    switch (value.type()) {
        case json::Value::value_t::object: {
            nlohmann::json out = nlohmann::json::object();
            for (const auto& [key, member] : value.items()) out[key] = sorted(member);
            return out;
        }
        case json::Value::value_t::array: {
            nlohmann::json out = nlohmann::json::array();
            for (const auto& element : value) out.push_back(sorted(element));
            return out;
        }
        case json::Value::value_t::string: return value.get<std::string>();
        case json::Value::value_t::boolean: return value.get<bool>();
        case json::Value::value_t::number_integer: return value.get<std::int64_t>();
        case json::Value::value_t::number_unsigned: return value.get<std::uint64_t>();
        case json::Value::value_t::number_float: return value.get<double>();
        default: return nullptr;
    }
}

// Accepts both integer kinds of the JSON library, since a value that is not negative may be held
// as signed. -1 gives nothing, and so does 3.0, which is held as a float.
std::optional<std::uint64_t> non_negative_integer(const json::Value& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

// Integers count as numbers here too, so a score written as 1 is accepted as 1.0; strings,
// booleans and null give nothing.
std::optional<double> finite_number(const json::Value& value) {
    if (!value.is_number()) return std::nullopt;
    const double number = value.get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

ProviderError protocol(std::string detail) { return ProviderError::Protocol{std::move(detail)}; }

}  // namespace

// Builds one chat message for the engine. Content is a plain string when there are no pictures and
// an array of parts when there are; a tool call or a tool call id is added only when present.
nlohmann::json wire_message(const providers::ChatMessage& message) {
    nlohmann::json out = nlohmann::json::object();
    out["role"] = std::string(providers::wire_name(message.role));
    if (message.image_parts.empty()) {
        out["content"] = message.content;
    } else {
        nlohmann::json parts = nlohmann::json::array();
        for (const auto& image : message.image_parts) {
            // Pictures travel inside the request as data URLs; image.data is inserted as it
            // stands, so it must already be base64 text.
            parts.push_back({{"type", "image_url"},
                             {"image_url", {{"url", fmt::format("data:{};base64,{}", image.mime, image.data)}}}});
        }
        // The text part follows the pictures, and it is sent even when the text is empty.
        parts.push_back({{"type", "text"}, {"text", message.content}});
        out["content"] = std::move(parts);
    }
    if (!message.tool_calls.empty()) {
        nlohmann::json calls = nlohmann::json::array();
        for (const auto& call : message.tool_calls) {
            calls.push_back({{"id", call.id},
                             {"type", "function"},
                             {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
        }
        out["tool_calls"] = std::move(calls);
    }
    if (message.tool_call_id) out["tool_call_id"] = *message.tool_call_id;
    return out;
}

// Turns a time limit into a number of read steps for read_body: 300 s at 250 ms a step is 300000 /
// 250 = 1200. The result is at least 1, so a limit shorter than one step still allows one read.
std::uint64_t idle_steps(std::chrono::nanoseconds limit, std::chrono::nanoseconds read_step) {
    const auto as_millis = [](std::chrono::nanoseconds d) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        // Raising both values to at least 1 ms also keeps the division from having a zero divisor
        // when the step is below a millisecond.
        return static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 1));
    };
    return std::max<std::uint64_t>(as_millis(limit) / as_millis(read_step), 1);
}

// Returns a connection with the request already sent and no reply read yet. connect_timeout
// applies to TCP alone; the Unix connect takes none.
IoResult<EngineConnection> open_request(const EngineEndpoint& endpoint, std::string_view method,
                                        std::string_view path, const std::optional<std::string>& body,
                                        std::chrono::nanoseconds connect_timeout, std::chrono::nanoseconds read_step) {
    std::string host;
    SocketKind kind;
    IoResult<int> connected;
    if (endpoint.socket_path) {
        connected = connect_unix(*endpoint.socket_path);
        host = "localhost";
        kind = SocketKind::unix_stream;
    } else {
        connected = connect_tcp(endpoint.port, connect_timeout);
        host = fmt::format("127.0.0.1:{}", endpoint.port);
        kind = SocketKind::tcp;
    }
    if (!connected) return std::unexpected(connected.error());
    EngineConnection connection(*connected, kind, read_step);
    const int fd = *connected;

    // This timeout is what makes a silent read come back after read_step, so callers can count
    // idle steps or look at a cancel flag between reads.
    if (auto set = set_timeout(fd, SO_RCVTIMEO, read_step); !set) return std::unexpected(set.error());
    // Bounds each single send, not the whole request: a body that goes out in several pieces may
    // take longer than 10 s in all.
    if (auto set = set_timeout(fd, SO_SNDTIMEO, send_timeout); !set) return std::unexpected(set.error());

    std::string head = fmt::format(
        "{} {} HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nConnection: close\r\nAccept: */*\r\n", method, path,
        host, endpoint.api_key);
    // A request without a body carries no length header. With one, the length is body->size(), the
    // count of bytes and not of characters.
    if (body) head += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body->size());
    head += "\r\n";
    // One send for head and body, so a refusal answered to the head alone
    // does not race the body. A server may still answer and close before it
    // has read everything: what it sent stays readable, so a peer that went
    // away while we sent is left for the reply (or its absence) to decide.
    if (body) head += *body;
    if (auto sent = send_all(fd, head); !sent && !peer_went_away(sent.error())) return std::unexpected(sent.error());
    return connection;
}

LlamaClient::LlamaClient(EngineEndpoint endpoint)
    : api_key(std::move(endpoint.api_key)), socket_path(std::move(endpoint.socket_path)), port(endpoint.port) {}

// The same client with a 300 s request limit, which exchange turns into idle steps for the slot
// calls.
LlamaClient LlamaClient::for_slots(EngineEndpoint endpoint) {
    LlamaClient client(std::move(endpoint));
    client.request_limit = std::chrono::seconds(300);
    return client;
}

EngineEndpoint LlamaClient::endpoint() const { return EngineEndpoint{api_key, socket_path, port}; }

// Judges the engine by the status first: 200 is ready, 503 is still loading, and anything else is
// reported as other, with 0 when no status was read. Only a failed exchange of bytes is an error,
// so callers can tell a loading engine from an unreachable one.
ProviderResult<EngineHealth> LlamaClient::health() const {
    auto connection = open_request(endpoint(), "GET", "/health", std::nullopt, connect_timeout, read_step);
    if (!connection) return std::unexpected(connection_error(connection.error()));
    auto body = read_body(*connection, idle_steps(request_limit, read_step), small_body_cap);
    if (!body) return std::unexpected(connection_error(body.error()));
    const auto status = connection->status();
    if (status == 200) {
        EngineHealth ready{EngineHealth::State::ready};
        // The projector details are optional extras. A body that is not JSON, or has no projector
        // object, still gives ready and leaves those fields unset.
        if (auto doc = json::parse(*body); doc && doc->is_object()) {
            const auto projector = doc->find("projector");
            if (projector != doc->end() && projector->is_object()) {
                const auto loaded = projector->find("loaded");
                const auto reason = projector->find("reason");
                // A projector object without a boolean "loaded" counts as not loaded. The field is
                // set either way, which the dereferences below rely on.
                ready.projector_loaded = loaded != projector->end() && loaded->is_boolean() && loaded->get<bool>();
                if (!*ready.projector_loaded && reason != projector->end() && reason->is_string())
                    ready.projector_reason = reason->get<std::string>();
                const auto cost = projector->find("picture_tokens");
                // Clamped instead of cast directly, so a count above the 32-bit range becomes the
                // maximum and does not wrap to a small number.
                if (*ready.projector_loaded && cost != projector->end() && cost->is_number_unsigned())
                    ready.picture_tokens = static_cast<std::uint32_t>(
                        std::min<std::uint64_t>(cost->get<std::uint64_t>(), std::numeric_limits<std::uint32_t>::max()));
                const auto bytes = projector->find("picture_bytes");
                const auto bound = projector->find("pictures_bytes");
                // How many pictures fit is the total bound divided by the bytes of one, rounded
                // down: 1000000 / 300000 gives 3. The check for more than zero bytes guards the
                // division.
                if (*ready.projector_loaded && bytes != projector->end() && bytes->is_number_unsigned() &&
                    bound != projector->end() && bound->is_number_unsigned() && bytes->get<std::uint64_t>() > 0)
                    ready.pictures_in_memory = static_cast<std::uint32_t>(std::min<std::uint64_t>(
                        bound->get<std::uint64_t>() / bytes->get<std::uint64_t>(), std::numeric_limits<std::uint32_t>::max()));
            }
        }
        return ready;
    }
    if (status == 503) return EngineHealth{EngineHealth::State::loading};
    return EngineHealth{EngineHealth::State::other, status.value_or(0)};
}

// Shared path of the calls that expect a single JSON reply. The status is checked before parsing,
// so an error page gives an Http error with its text and not a complaint about bad JSON; a reply
// without a readable status is reported as status 0.
ProviderResult<json::Value> LlamaClient::exchange(std::string_view path, const nlohmann::json& body) const {
    auto connection = open_request(endpoint(), "POST", path, json::dump_body(body), connect_timeout, read_step);
    if (!connection) return std::unexpected(connection_error(connection.error()));
    auto bytes = read_body(*connection, idle_steps(request_limit, read_step), json_body_cap);
    if (!bytes) return std::unexpected(connection_error(bytes.error()));
    const auto status = connection->status();
    if (!status || *status < 200 || *status > 299) {
        return std::unexpected(ProviderError::Http{status.value_or(0), error_body(*bytes)});
    }
    auto parsed = json::parse(*bytes);
    if (!parsed) return std::unexpected(protocol(fmt::format("{} reply is not JSON: {}", path, parsed.error().text())));
    return std::move(*parsed);
}

ProviderResult<std::vector<std::uint32_t>> LlamaClient::tokenize(std::string_view text) const {
    auto reply = exchange("/tokenize", {{"content", std::string(text)}});
    if (!reply) return std::unexpected(reply.error());
    // end() stands for both "not an object" and "no such member", so one comparison below covers
    // the two cases. The other reply readers use the same pattern.
    const auto tokens = reply->is_object() ? reply->find("tokens") : reply->end();
    if (tokens == reply->end() || !tokens->is_array()) return std::unexpected(protocol("tokenize reply has no tokens array"));
    std::vector<std::uint32_t> ids;
    ids.reserve(tokens->size());
    for (const auto& token : *tokens) {
        const auto id = non_negative_integer(token);
        // The range is checked before the narrowing cast: 4294967296 would otherwise turn into
        // token 0. One bad id fails the whole call, so no shortened list is returned.
        if (!id || *id > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(protocol("token id is not an unsigned integer"));
        }
        ids.push_back(static_cast<std::uint32_t>(*id));
    }
    return ids;
}

// Has the engine render (role, content) pairs into one prompt string; the pairs are sent in the
// order given.
ProviderResult<std::string> LlamaClient::apply_template(
    const std::vector<std::pair<std::string, std::string>>& messages) const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [role, content] : messages) list.push_back({{"role", role}, {"content", content}});
    auto reply = exchange("/apply-template", {{"messages", std::move(list)}});
    if (!reply) return std::unexpected(reply.error());
    const auto prompt = reply->is_object() ? reply->find("prompt") : reply->end();
    if (prompt == reply->end() || !prompt->is_string()) return std::unexpected(protocol("apply-template reply has no prompt"));
    return prompt->get<std::string>();
}

ProviderResult<std::vector<std::uint32_t>> LlamaClient::picture_positions(
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& sizes) const {
    nlohmann::json list = nlohmann::json::array();
    // Two numbers in braces make a JSON array, so a 640 by 480 picture is sent as [640,480].
    for (const auto& [width, height] : sizes) list.push_back({width, height});
    auto reply = exchange("/picture-positions", {{"sizes", std::move(list)}});
    if (!reply) return std::unexpected(reply.error());
    const auto positions = reply->is_object() ? reply->find("positions") : reply->end();
    // Results are matched to pictures by position alone, so a reply with one entry too few or too
    // many must be refused.
    if (positions == reply->end() || !positions->is_array() || positions->size() != sizes.size())
        return std::unexpected(protocol("picture-positions reply has no positions for each size"));
    std::vector<std::uint32_t> out;
    out.reserve(sizes.size());
    for (const auto& n : *positions) {
        const auto count = non_negative_integer(n);
        if (!count || *count > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(protocol("a picture's positions are not an unsigned integer"));
        out.push_back(static_cast<std::uint32_t>(*count));
    }
    return out;
}

// One text is sent, so only the first entry of "data" is read. The pointer stays null unless each
// level has the expected type, and it points into reply, which must outlive the loop below.
ProviderResult<std::vector<float>> LlamaClient::embed(std::string_view text) const {
    auto reply = exchange("/v1/embeddings", {{"input", std::string(text)}});
    if (!reply) return std::unexpected(reply.error());
    const json::Value* embedding = nullptr;
    if (reply->is_object()) {
        const auto data = reply->find("data");
        if (data != reply->end() && data->is_array() && !data->empty() && (*data)[0].is_object()) {
            const auto member = (*data)[0].find("embedding");
            if (member != (*data)[0].end() && member->is_array()) embedding = &*member;
        }
    }
    if (embedding == nullptr) return std::unexpected(protocol("embeddings reply has no data[0].embedding array"));
    std::vector<float> vector;
    vector.reserve(embedding->size());
    for (const auto& element : *embedding) {
        const auto number = finite_number(element);
        if (!number) return std::unexpected(protocol("an embedding value is not a finite number"));
        vector.push_back(static_cast<float>(*number));
    }
    return vector;
}

// Returns one score per passage, in the order of passages and not in the order of the reply. The
// call fails unless each passage ends up with a finite score.
ProviderResult<std::vector<float>> LlamaClient::rerank(std::string_view query,
                                                       const std::vector<std::string>& passages) const {
    auto reply = exchange("/v1/rerank",
                          {{"query", std::string(query)}, {"documents", passages}, {"top_n", passages.size()}});
    if (!reply) return std::unexpected(reply.error());
    const auto results = reply->is_object() ? reply->find("results") : reply->end();
    if (results == reply->end() || !results->is_array()) return std::unexpected(protocol("rerank reply has no results array"));
    // Negative infinity marks a passage not yet scored. With three passages and results for
    // indexes 2 and 0, scores[1] keeps the mark and the last loop rejects the reply.
    std::vector<float> scores(passages.size(), -std::numeric_limits<float>::infinity());
    for (const auto& result : *results) {
        std::optional<std::uint64_t> index;
        if (result.is_object()) {
            const auto member = result.find("index");
            if (member != result.end()) index = non_negative_integer(*member);
        }
        // The index comes from the reply and is used to write into scores, so the bound must be
        // checked first. If an index appears twice, the later score replaces the earlier one.
        if (!index || *index >= passages.size()) {
            return std::unexpected(protocol("a rerank result names no passage it was sent"));
        }
        std::optional<double> score;
        // Calling find is fine here because an index was found above, which proves that the result
        // is an object.
        if (const auto member = result.find("relevance_score"); member != result.end()) score = finite_number(*member);
        if (!score) return std::unexpected(protocol("a rerank score is not a finite number"));
        scores[*index] = static_cast<float>(*score);
    }
    for (float score : scores) {
        // A finite double can still overflow a float; that is no score either.
        if (!std::isfinite(score)) return std::unexpected(protocol("a passage got no relevance score"));
    }
    return scores;
}

ProviderResult<json::Value> LlamaClient::save_slot(std::string_view file_name) const {
    return exchange("/slots/0?action=save", {{"filename", std::string(file_name)}});
}

// Like save_slot, this always addresses slot 0 and passes only a file name. The test note is taken
// before the request, so failed restores are noted as well.
ProviderResult<json::Value> LlamaClient::restore_slot(std::string_view file_name) const {
#if TOLVAR_TEST_HOOKS
    test_notes::note_slot_restore(file_name);
#endif
    return exchange("/slots/0?action=restore", {{"filename", std::string(file_name)}});
}

// Builds the streaming chat body. The four sampling settings below are always sent, with fixed
// defaults when the request leaves them open; the other options are left out when unset, which
// leaves the choice to the engine.
nlohmann::json chat_request_body(const providers::ChatRequest& request) {
    nlohmann::json body = nlohmann::json::object();
    body["model"] = request.model;
    nlohmann::json messages = nlohmann::json::array();
    for (const auto& message : request.messages) messages.push_back(wire_message(message));
    body["messages"] = std::move(messages);
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
    // Widening a float shows its rounding: the default 0.8f goes out as about 0.800000012, not as
    // 0.8.
    body["temperature"] = float_value(request.temperature.value_or(0.8f));
    body["top_p"] = float_value(request.top_p.value_or(0.95f));
    body["top_k"] = request.top_k.value_or(40);
    body["min_p"] = float_value(request.min_p.value_or(0.05f));
    if (request.repeat_penalty) body["repeat_penalty"] = float_value(*request.repeat_penalty);
    if (request.max_tokens) body["max_tokens"] = *request.max_tokens;
    if (request.seed) body["seed"] = *request.seed;
    if (request.reasoning_budget) body["reasoning_budget_tokens"] = *request.reasoning_budget;
    nlohmann::json kwargs = nlohmann::json::object();
    // An unset budget does not equal 0, so thinking is switched off only by an explicit zero. That
    // zero is also sent as reasoning_budget_tokens above.
    if (request.reasoning_budget == 0u) kwargs["enable_thinking"] = false;
    if (request.reasoning_effort) kwargs["reasoning_effort"] = *request.reasoning_effort;
    // The member is left out altogether when neither setting applies, instead of being sent as an
    // empty object.
    if (!kwargs.empty()) body["chat_template_kwargs"] = std::move(kwargs);
    body["stop"] = {"<|im_start|>", "<|im_end|>"};
    if (request.response_schema) {
        // Schema and tools pass through sorted(), so two requests that differ only in key order
        // give the same body.
        body["response_format"] = {
            {"type", "json_schema"},
            {"json_schema", {{"name", "answer"}, {"strict", true}, {"schema", sorted(*request.response_schema)}}}};
    }
    if (!request.tools.empty()) {
        nlohmann::json tools = nlohmann::json::array();
        for (const auto& tool : request.tools) tools.push_back(sorted(tool));
        body["tools"] = std::move(tools);
    }
    return body;
}

// Runs one streamed reply. The sink gets Started, then whatever the decoder passes on, and last
// either Failed or Finished. A cancelled reply is an outcome and not an error: it returns the text
// received so far with the finish reason Cancelled.
ProviderResult<providers::StreamOutcome> LlamaClient::chat_stream(providers::ChatRequest request,
                                                                  providers::StreamSink& sink,
                                                                  const providers::CancelPair& cancel) const {
    auto random = random_hex(8);
    if (!random) {
        // Without an id there is no Started event to send; the failure alone
        // brackets the call.
        ProviderError error = ProviderError::Unavailable{"no random source for the answer id: " + random.error().message()};
        sink.event(StreamEvent{StreamEvent::Failed{error}});
        return std::unexpected(error);
    }
    const std::string id = "msg_" + *random;
    sink.event(StreamEvent{StreamEvent::Started{id}});

    sse::ChatStreamDecoder decoder;
#if TOLVAR_TEST_HOOKS
    std::string noted_body;
#endif
    // The exchange itself; the connection is closed when it returns, before
    // the closing events go to the sink.
    const auto run = [&]() -> ProviderResult<providers::FinishReason> {
        using Cancelled = providers::FinishReason::Cancelled;
        // Used wherever the stream is over: the decoder's finish reason decides, and without one
        // the reply counts as broken off, even if text has arrived.
        const auto finish_or_protocol = [&]() -> ProviderResult<providers::FinishReason> {
            if (auto reason = decoder.finish_reason()) return std::move(*reason);
            return std::unexpected(protocol("the stream ended without a finish reason"));
        };
        // Asked before the body is built, so a call cancelled early never reaches the engine.
        if (cancel.is_set()) return Cancelled{};

        const std::string body = json::dump_body(chat_request_body(request));
#if TOLVAR_TEST_HOOKS
        noted_body = body;
#endif
        auto connection = open_request(endpoint(), "POST", "/v1/chat/completions", body, connect_timeout, read_step);
        if (!connection) return std::unexpected(connection_error(connection.error()));

        sse::SseParser parser;
        // The clock starts once the request is sent, so first_data_limit covers the engine's
        // silence before its first bytes and not the time to connect.
        auto last_data = Clock::now();
        bool status_checked = false;
        bool any_data = false;
        for (;;) {
            if (cancel.is_set()) return Cancelled{};
            // Returns after about one read_step even when the engine is silent, which bounds how
            // long a cancel goes unnoticed.
            ReadStep step = connection->next_chunk();
            // A stop asked for meanwhile explains a closed connection: the engine may be going away for it.
            if (step.is<IoError>()) {
                if (cancel.is_set()) return Cancelled{};
                return std::unexpected(connection_error(step.as<IoError>()));
            }

            // Checked once, as soon as the status is known and before this step's bytes reach the
            // parser, so that an error body is not taken for stream data.
            if (!status_checked && connection->status()) {
                status_checked = true;
                const std::uint16_t status = *connection->status();
                if (status < 200 || status > 299) {
                    std::string bytes = step.is<ReadStep::Bytes>() ? step.as<ReadStep::Bytes>().bytes : std::string();
                    // The step in hand may already hold the start of the error text, so the
                    // remainder is appended to it. If reading the rest fails, the status and the
                    // part received are still reported.
                    auto rest = read_body(*connection, idle_steps(request_limit, read_step), small_body_cap);
                    if (rest) bytes += *rest;
                    return std::unexpected(ProviderError::Http{status, error_body(bytes)});
                }
            }

            if (step.is<ReadStep::Idle>()) {
                // The first wait has a limit of its own, since the engine may need long before it
                // sends anything; after that the limit applies to each gap. Any received bytes
                // restart the clock.
                const auto limit = any_data ? between_data_limit : first_data_limit;
                if (Clock::now() - last_data > limit) {
                    return std::unexpected(ProviderError::Connection{
                        fmt::format("no data from the engine for {} s",
                                    std::chrono::duration_cast<std::chrono::seconds>(limit).count())});
                }
                continue;
            }
            // The engine may close the connection without a closing payload, and this is a normal
            // end if a finish reason came earlier.
            if (step.is<ReadStep::End>()) return finish_or_protocol();

            last_data = Clock::now();
            any_data = true;
            for (const std::string& payload : parser.feed(step.as<ReadStep::Bytes>().bytes)) {
                // One chunk can carry many payloads, so the cancel flag is looked at between them
                // too, and later words of the same chunk are not passed on.
                if (cancel.is_set()) return Cancelled{};
                auto handled = decoder.handle(payload, sink);
                if (!handled) return std::unexpected(std::move(handled.error()));
                // A true result ends the reading at once; payloads left in this chunk and later
                // bytes are ignored.
                if (*handled) return finish_or_protocol();
            }
#if TOLVAR_TEST_HOOKS
            // Written once the first words are out and the engine is busy with
            // the rest: the note then costs neither the first token nor the
            // end of the reply, which a benchmark times against the engine.
            if (!noted_body.empty() && (!decoder.text().empty() || !decoder.reasoning().empty())) {
                test_notes::note_chat_body(noted_body);
                noted_body.clear();
            }
#endif
        }
    };

    auto result = run();
#if TOLVAR_TEST_HOOKS
    // A stream that carried no words is noted once it is over.
    if (!noted_body.empty()) test_notes::note_chat_body(noted_body);
#endif
    // Words already given to the sink are not taken back on failure; the caller gets the error and
    // no outcome.
    if (!result) {
        sink.event(StreamEvent{StreamEvent::Failed{result.error()}});
        return std::unexpected(std::move(result.error()));
    }
    providers::StreamOutcome outcome;
    outcome.id = id;
    outcome.text = decoder.text();
    outcome.reasoning = decoder.reasoning();
    // After a cancel the tool calls may be incomplete, so they are neither reported nor returned,
    // and usage is left out as well. Text and reasoning are kept.
    if (!result->is<providers::FinishReason::Cancelled>()) {
        outcome.tool_calls = decoder.tool_calls();
        for (const auto& call : outcome.tool_calls) sink.event(StreamEvent{StreamEvent::ToolCall{call}});
        outcome.usage = decoder.usage();
        if (outcome.usage) sink.event(StreamEvent{StreamEvent::Usage{*outcome.usage}});
    }
    // The reason is copied into the outcome first, because the next line moves it into the closing
    // event.
    outcome.finish = *result;
    sink.event(StreamEvent{StreamEvent::Finished{std::move(*result)}});
    return outcome;
}

}  // namespace tolvar::engine
