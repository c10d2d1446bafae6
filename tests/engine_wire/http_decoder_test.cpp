// The response decoder on its own: every case is fed whole, split at every
// byte position, and one byte at a time, and must give the same result.
#include <gtest/gtest.h>

#include "engine/http.h"

using tolvar::engine::IoErrorKind;
using tolvar::engine::ResponseDecoder;

namespace {

// Holds all that a caller can observe of one decoding run, so a single == compares status, body,
// completion and error together. A row that expects success leaves out error and kind; both then
// keep their defaults, as they do in decode when nothing fails.
struct Decoded {
    std::optional<std::uint16_t> status;
    std::string body;
    bool complete = false;
    std::optional<std::string> error;
    IoErrorKind kind = IoErrorKind::os;
    bool operator==(const Decoded&) const = default;
};

// Feeds the pieces, then (when `close_after`) the peer's close.
Decoded decode(const std::vector<std::string_view>& pieces, bool close_after) {
    // The decoder carries its state from one feed to the next, so each run needs a new one;
    // sharing it would let one cut influence the following one.
    ResponseDecoder decoder;
    Decoded out;
    for (auto piece : pieces) {
        // Once the response is complete, later pieces are not fed. With length 3 and "abcdef", a
        // cut after "abc" ends the loop here, while the whole feed hands "def" in as well; both
        // must give "abc".
        if (decoder.complete()) break;
        // Body bytes go straight into out.body, so whatever was delivered before a failure stays
        // there and is compared too.
        auto fed = decoder.feed(piece, out.body);
        if (!fed) {
            out.error = fed.error().text;
            out.kind = fed.error().kind;
            // The status is read on failure as well: a fault in the head leaves it empty, while a
            // bad chunk size comes after a readable head and still reports 200. complete stays
            // false on this path.
            out.status = decoder.status();
            return out;
        }
    }
    // The close matters only for an unfinished response. It ends a body without a usable length
    // successfully, and complete() then answers true; in a fixed or chunked body, or before the
    // head has ended, it is an unexpected_eof.
    if (close_after && !decoder.complete()) {
        if (auto closed = decoder.closed(); !closed) {
            out.error = closed.error().text;
            out.kind = closed.error().kind;
        }
    }
    out.status = decoder.status();
    out.complete = decoder.complete();
    return out;
}

void expect_split_invariant(const std::string& bytes, bool close_after, const Decoded& expected) {
    EXPECT_EQ(decode({bytes}, close_after), expected) << "whole";
    // The bound is inclusive, so n bytes give n + 1 cuts. Cut 0 feeds an empty first piece, which
    // must change nothing.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        const std::string_view all(bytes);
        // ASSERT leaves this function at the first cut that differs, which avoids one report per
        // position. The caller's loop over the cases goes on.
        ASSERT_EQ(decode({all.substr(0, cut), all.substr(cut)}, close_after), expected) << "cut at " << cut;
    }
    std::vector<std::string_view> bytewise;
    for (std::size_t i = 0; i < bytes.size(); ++i) bytewise.push_back(std::string_view(bytes).substr(i, 1));
    EXPECT_EQ(decode(bytewise, close_after), expected) << "byte by byte";
}

// One response and what must come of it. close_after says whether the peer closes after the bytes;
// the rows whose body runs until the close need it to become complete.
struct Case {
    const char* name;
    std::string bytes;
    bool close_after;
    Decoded expected;
};

}  // namespace

TEST(ResponseDecoder, FramingCasesGiveTheSameResultWhereverTheBytesAreCut) {
    // Some rows hinge on numbers. "9" followed by "+2" leaves a length of 2, so "xyz" yields "xy".
    // Chunk size E is 14, the length of " in\r\n\r\nchunks.", so line ends inside a chunk are
    // data. The size 1 followed by sixteen zeros is 2^64 in hex, one more than 64 bits hold, and
    // 65536 is one more than a 16-bit status holds.
    const std::vector<Case> cases = {
        {"fixed length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, {200, "hello", true}},
        {"fixed length drops extra bytes", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcdef", false, {200, "abc", true}},
        {"last content-length decides", "HTTP/1.0 200 OK\r\ncontent-length: 9\r\nCONTENT-LENGTH: +2\r\n\r\nxyz", false,
         {200, "xy", true}},
        {"unreadable length means until close", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nrest", true,
         {200, "rest", true}},
        {"until close", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nall of it", true, {200, "all of it", true}},
        {"chunked with extension and trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
         "4;name=value\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nExpires: never\r\nX: y\r\n\r\nignored",
         false, {200, "Wikipedia in\r\n\r\nchunks.", true}},
        {"chunked wins over content-length",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false,
         {200, "abc", true}},
        {"chunk sizes in upper case hex with plus", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+A\r\n0123456789\r\n0\r\n\r\n",
         false, {200, "0123456789", true}},
        {"204 ignores content-length", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\nbody", false, {204, "", true}},
        {"304 complete at once", "HTTP/1.1 304 Not Modified\r\n\r\n", false, {304, "", true}},
        {"content-length 0", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", false, {500, "", true}},
        {"status with plus", "HTTP/1.1 +201 Created\r\nContent-Length: 0\r\n\r\n", false, {201, "", true}},
        {"closed before the head", "HTTP/1.1 200 OK\r\nContent-Le", true,
         {std::nullopt, "", false, "connection closed before a response", IoErrorKind::unexpected_eof}},
        {"closed in a fixed body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true,
         {200, "abc", false, "connection closed before the body was complete", IoErrorKind::unexpected_eof}},
        {"closed in a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true,
         {200, "ab", false, "connection closed before the body was complete", IoErrorKind::unexpected_eof}},
        {"closed before the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", true,
         {200, "ab", false, "connection closed before the body was complete", IoErrorKind::unexpected_eof}},
        {"not http", "SSH-2.0-x\r\n\r\n", false, {std::nullopt, "", false, "not an HTTP/1.x response", IoErrorKind::invalid_data}},
        {"http 2", "HTTP/2 200\r\n\r\n", false, {std::nullopt, "", false, "not an HTTP/1.x response", IoErrorKind::invalid_data}},
        {"empty head", "\r\n\r\n", false, {std::nullopt, "", false, "empty response", IoErrorKind::invalid_data}},
        {"negative status", "HTTP/1.1 -200 OK\r\n\r\n", false, {std::nullopt, "", false, "bad status code", IoErrorKind::invalid_data}},
        {"status too big", "HTTP/1.1 65536 OK\r\n\r\n", false, {std::nullopt, "", false, "bad status code", IoErrorKind::invalid_data}},
        {"no status", "HTTP/1.1\r\n\r\n", false, {std::nullopt, "", false, "bad status code", IoErrorKind::invalid_data}},
        {"head not text", "HTTP/1.1 200 \xff\r\n\r\n", false,
         {std::nullopt, "", false, "response head is not text", IoErrorKind::invalid_data}},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz \"q\"\r\n", false,
         {200, "", false, "bad chunk size \"zz \\\"q\\\"\"", IoErrorKind::invalid_data}},
        {"chunk size overflow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", false,
         {200, "", false, "bad chunk size \"10000000000000000\"", IoErrorKind::invalid_data}},
        {"chunk size not text", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\xfe\r\n", false,
         {200, "", false, "chunk size is not text", IoErrorKind::invalid_data}},
    };
    for (const auto& c : cases) {
        // The helper's failures name only its own lines and the cut; the trace adds which row was
        // running.
        SCOPED_TRACE(c.name);
        expect_split_invariant(c.bytes, c.close_after, c.expected);
    }
}

TEST(ResponseDecoder, ChunkLineLimitIs4096Bytes) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 4096 bytes before the line feed (the carriage return counts) is accepted.
    const std::string fits = head + "1" + std::string(4094, ' ') + "\r\nx\r\n0\r\n\r\n";
    std::string body;
    ResponseDecoder ok;
    // The padded size line still reads as size 1, so the spaces after the digit do not spoil the
    // number and exactly "x" is delivered.
    ASSERT_TRUE(ok.feed(fits, body));
    EXPECT_TRUE(ok.complete());
    EXPECT_EQ(body, "x");

    // One more space makes 1 + 4095 + 1 = 4097 bytes before the line feed, the first length that
    // is refused.
    const std::string too_long = head + "1" + std::string(4095, ' ') + "\r\nx\r\n0\r\n\r\n";
    ResponseDecoder bad;
    auto fed = bad.feed(too_long, body);
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().text, "chunk header line too long");
    EXPECT_EQ(fed.error().kind, IoErrorKind::invalid_data);

    // The trailer has no line feed at all: the refusal must come from the bytes held so far, not
    // wait for a line end that may never arrive. Trailer lines share the limit and the error text
    // of the size lines.
    const std::string long_trailer = head + "0\r\n" + std::string(4097, 'T');
    ResponseDecoder trailer;
    auto trailer_fed = trailer.feed(long_trailer, body);
    ASSERT_FALSE(trailer_fed);
    EXPECT_EQ(trailer_fed.error().text, "chunk header line too long");
}

TEST(ResponseDecoder, HeadIsCappedAt64KiB) {
    ResponseDecoder decoder;
    std::string body;
    const std::string start = "HTTP/1.1 200 OK\r\nX: ";
    // The padding is worked out from start.size(), so the unfinished header line ends at byte
    // 65536 exactly.
    ASSERT_TRUE(decoder.feed(start + std::string(65536 - start.size(), 'a'), body)) << "exactly 64 KiB may still grow";
    // This piece is a single byte, so the refusal shows that the cap counts the head over all
    // feeds and not per piece.
    auto fed = decoder.feed("a", body);
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().text, "response head too large");
}

TEST(ResponseDecoder, BodyBytesInTheHeadReceiveAreDelivered) {
    ResponseDecoder decoder;
    std::string body;
    ASSERT_TRUE(decoder.feed("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nab", body));
    EXPECT_EQ(decoder.status(), 200);
    EXPECT_EQ(body, "ab");
    EXPECT_FALSE(decoder.complete());
    // Two of the four bytes are still due: "cd" is added behind "ab" and "EXTRA" is dropped
    // without an error.
    ASSERT_TRUE(decoder.feed("cdEXTRA", body));
    EXPECT_EQ(body, "abcd");
    EXPECT_TRUE(decoder.complete());
}
