/*
 * Turns a LinkError into the sentence shown to the person and into its stable code, in both cases
 * by visiting the variant with one overload per alternative, so an alternative added without its
 * overloads does not compile.
 */
#include "link_error.h"

#include <fmt/format.h>

namespace tolvar::link::peer {

std::string peer_limit_text(std::uint64_t limit) {
    return fmt::format(
        "Up to {} paired devices are supported for smooth home Wi-Fi speed. Remove an unused device to pair another.",
        limit);
}

std::string LinkError::text() const {
    struct {
        std::string operator()(const Unreachable&) const { return "Your computer is not reachable."; }
        std::string operator()(const Refused& r) const { return r.message; }
        std::string operator()(const PeerLimit& p) const { return peer_limit_text(p.limit); }
        std::string operator()(const Failed& f) const { return f.message; }
    } visit;
    return std::visit(visit, v);
}

std::string LinkError::code() const {
    struct {
        std::string operator()(const Unreachable&) const { return "unreachable"; }
        // The code follows the reason and not the message, so a refusal can be worded freely
        // without changing its code.
        std::string operator()(const Refused& r) const { return std::string(wire::name_of(r.reason)); }
        std::string operator()(const PeerLimit&) const { return "peer_limit_reached"; }
        std::string operator()(const Failed&) const { return "failed"; }
    } visit;
    return std::visit(visit, v);
}

}  // namespace tolvar::link::peer
