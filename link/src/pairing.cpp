/*
 * Makes and reads pairing codes, derives the digests that prove a code is known, reads and writes
 * the QR text, and holds the computer's single offer. Codes are hashed in their dashed upper-case
 * form, so typed text has to pass through normalize_code before a tag or proof is made from it. An
 * offer moves from open to redeemed, expired, closed or used up by wrong proofs, with every step
 * under one mutex.
 */
#include "pairing.h"

#include <arpa/inet.h>

#include <algorithm>

#include <openssl/sha.h>

#include "device_link/primitives.h"
#include "pairing_labels.h"
#include "utf8.h"

namespace tolvar::link::pairing {

namespace dl = device_link;

namespace {

// Expects exactly twelve characters: "ABCDEFGH2345" becomes "ABCD-EFGH-2345".
std::string dashed(std::string_view twelve) {
    return std::string(twelve.substr(0, 4)) + "-" + std::string(twelve.substr(4, 4)) + "-" +
           std::string(twelve.substr(8, 4));
}

bool in_alphabet(char c) { return alphabet.find(c) != std::string_view::npos; }

}  // namespace

Result<std::string> new_code() {
    auto bytes = TRY(dl::random_bytes(12));
    std::string out;
    // The alphabet has 32 characters, so the low five bits of a byte pick each one equally often:
    // 42 & 31 is 10, which gives 'L'. An alphabet of another length would need another mapping.
    for (auto b : bytes) out.push_back(alphabet[b & 31]);
    return dashed(out);
}

std::optional<std::string> normalize_code(std::string_view text) {
    std::string kept;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = at;
        const char32_t c = utf8::next_lossy(text, at);
        if (c == '-' || utf8::is_white_space(c)) continue;
        if (c >= 'a' && c <= 'z') {
            kept.push_back(static_cast<char>(c - 'a' + 'A'));
            continue;
        }
        // Other characters are kept with all their bytes, so the alphabet test below refuses them
        // instead of silently skipping them.
        kept.append(text.substr(start, at - start));
    }
    if (kept.size() != 12 || !std::ranges::all_of(kept, in_alphabet)) return std::nullopt;
    return dashed(kept);
}

std::array<std::uint8_t, 8> discovery_tag_bytes(std::string_view code) {
    auto digest = dl::unhex(dl::sha256_hex({tag_label, code}));
    std::array<std::uint8_t, 8> out{};
    std::copy_n(digest->begin(), 8, out.begin());
    return out;
}

std::uint64_t discovery_tag(std::string_view code) {
    auto bytes = discovery_tag_bytes(code);
    std::uint64_t out = 0;
    // Starting at byte 7 leaves byte 0 lowest: bytes 1, 2 and then six zeros give 2 * 256 + 1 =
    // 513.
    for (int i = 7; i >= 0; --i) out = (out << 8) | bytes[static_cast<std::size_t>(i)];
    return out;
}

// Both ends must pass the ids in the same order, computer first. The label differs from the one in
// server_confirm, so neither digest can be sent back as the other.
std::string client_proof(std::string_view code, std::string_view computer_id, std::string_view joiner_id) {
    return dl::sha256_hex({client_label, code, computer_id, joiner_id});
}

std::string server_confirm(std::string_view code, std::string_view computer_id, std::string_view joiner_id) {
    return dl::sha256_hex({server_label, code, computer_id, joiner_id});
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string s(text);
    IpAddress out;
    if (inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) return out;
    if (inet_pton(AF_INET6, s.c_str(), out.bytes.data()) == 1) {
        out.v6 = true;
        return out;
    }
    return std::nullopt;
}

bool is_local_ip(const IpAddress& address, bool allow_loopback) {
    const auto& b = address.bytes;
    auto v4 = [&](std::uint8_t a, std::uint8_t c) {
        if (a == 10) return true;
        // Only the second byte from 16 to 31 counts: 172.20 is local, 172.32 is not.
        if (a == 172 && c >= 16 && c <= 31) return true;
        if (a == 192 && c == 168) return true;
        if (a == 169 && c == 254) return true;
        if (a == 127) return allow_loopback;
        return false;
    };
    if (!address.v6) return v4(b[0], b[1]);
    const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; }) && b[10] == 0xff &&
                        b[11] == 0xff;
    // The IPv4 address sits in the last four bytes of a mapped one, so its first two are bytes 12
    // and 13.
    if (mapped) return v4(b[12], b[13]);
    // The mask ignores the lowest bit, so a first byte of fc or fd passes and fe does not.
    if ((b[0] & 0xfe) == 0xfc) return true;
    const bool loopback = std::all_of(b.begin(), b.begin() + 15, [](auto x) { return x == 0; }) && b[15] == 1;
    return loopback && allow_loopback;
}

// Writes the address and port only on success, and skips either one when its pointer is null. Port
// 0 is accepted here; parse_with drops it.
std::optional<std::string> standard_socket_addr(std::string_view text, IpAddress* address, std::uint16_t* port) {
    std::string_view host, port_text;
    if (text.starts_with("[")) {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        // The last colon splits off the port. An unbracketed IPv6 text can therefore still parse
        // as a host, and the bracket test further down refuses it.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    // At most five digits keeps stoul from throwing; the range test then refuses 65536 to 99999.
    if (port_text.empty() || port_text.size() > 5 || !std::ranges::all_of(port_text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const unsigned long value = std::stoul(std::string(port_text));
    if (value > 65535) return std::nullopt;
    auto ip = IpAddress::parse(host);
    if (!ip) return std::nullopt;
    // A bracket is the only way to write an IPv6 address; none for IPv4.
    if (ip->v6 != text.starts_with("[")) return std::nullopt;
    char printed[INET6_ADDRSTRLEN] = {};
    // Printing the parsed bytes gives different spellings of one address the same text.
    inet_ntop(ip->v6 ? AF_INET6 : AF_INET, ip->bytes.data(), printed, sizeof printed);
    if (address) *address = *ip;
    if (port) *port = static_cast<std::uint16_t>(value);
    return ip->v6 ? "[" + std::string(printed) + "]:" + std::to_string(value)
                  : std::string(printed) + ":" + std::to_string(value);
}

// A wrong prefix, code or id refuses the whole text, while an address that is malformed, has port
// 0 or is not local is only left out. The result can therefore be valid with no addresses.
std::optional<Payload> Payload::parse_with(std::string_view text, bool allow_loopback) {
    text = utf8::trim(text);
    std::vector<std::string_view> parts;
    // Empty parts are kept, so a text ending in a bar has an empty fourth part, which is what
    // payload_text writes when there are no addresses.
    for (std::size_t start = 0;;) {
        auto bar = text.find('|', start);
        parts.push_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    if (parts.size() < 3 || parts.size() > 4 || parts[0] != payload_prefix) return std::nullopt;
    auto code = normalize_code(parts[1]);
    if (!code) return std::nullopt;
    if (parts[2].size() != 64 || !dl::unhex(parts[2])) return std::nullopt;
    Payload out;
    out.code = *code;
    out.id = std::string(parts[2]);
    // Lower case matches the form of endpoint_id, so ids can be compared as text.
    std::ranges::transform(out.id, out.id.begin(), [](char c) { return c >= 'A' && c <= 'F' ? char(c - 'A' + 'a') : c; });
    if (parts.size() == 4 && !parts[3].empty()) {
        std::string_view list = parts[3];
        for (std::size_t start = 0;;) {
            auto comma = list.find(',', start);
            auto item = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
            IpAddress ip;
            std::uint16_t port = 0;
            if (auto printed = standard_socket_addr(item, &ip, &port); printed && port != 0 && is_local_ip(ip, allow_loopback))
                out.addrs.push_back(*printed);
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    }
    return out;
}

std::string payload_text(std::string_view code, std::string_view id, const std::vector<std::string>& addrs) {
    std::string joined;
    for (const auto& a : addrs) {
        if (!joined.empty()) joined += ",";
        joined += a;
    }
    return std::string(payload_prefix) + "|" + std::string(code) + "|" + std::string(id) + "|" + joined;
}

Result<Opened> Offers::open(Instant now) {
    // The random source is read before the lock; a failure keeps the old offer.
    auto code = TRY(new_code());
    std::lock_guard lock(mutex_);
    // Replaces an offer that is still open, so its code stops working and the count of wrong
    // proofs starts again at 0.
    offer_ = Offer{code, now + offer_lifetime, 0};
    return Opened{std::move(code), now + offer_lifetime};
}

void Offers::close() {
    std::lock_guard lock(mutex_);
    offer_.reset();
}

bool Offers::is_open(Instant now) const {
    std::lock_guard lock(mutex_);
    // The expiry instant itself is already too late. An expired offer is only reported as closed
    // here; redeem is what clears it.
    return offer_ && now < offer_->expiry;
}

// A mismatch does not count as a wrong proof and a match does not use up the offer.
bool Offers::tag_matches(Instant now, std::string_view tag) const {
    std::lock_guard lock(mutex_);
    if (!offer_ || now >= offer_->expiry || tag.size() != 8) return false;
    auto expected = discovery_tag_bytes(offer_->code);
    return dl::same_text(tag, std::string_view(reinterpret_cast<const char*>(expected.data()), 8));
}

Redeem Offers::redeem(Instant now, std::string_view computer_id, std::string_view joiner_id, std::string_view proof) {
    std::lock_guard lock(mutex_);
    if (!offer_) return Closed{};
    if (now >= offer_->expiry) {
        offer_.reset();
        return Closed{};
    }
    if (dl::same_text(client_proof(offer_->code, computer_id, joiner_id), proof)) {
        auto code = std::move(offer_->code);
        // Cleared under the same lock as the comparison, so a second caller with the same proof
        // gets Closed.
        offer_.reset();
        return Redeemed{std::move(code)};
    }
    // With four allowed, the first four wrong proofs answer Wrong and the fifth closes the offer.
    // A right proof after four wrong ones still redeems it.
    if (++offer_->wrong > wrong_proofs_allowed) {
        offer_.reset();
        return Closed{};
    }
    return Wrong{};
}

}  // namespace tolvar::link::pairing
