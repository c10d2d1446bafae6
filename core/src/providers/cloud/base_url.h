// BaseUrl: the accepted base address of a chat server the person runs.
// https to any host that is no hosted AI service; plain http only to this
// computer or the own network; never a user part, query or fragment.
#pragma once

#include <string>
#include <string_view>

#include "core_error.h"
#include "egress/address.h"

namespace tolvar::providers::cloud {

struct BaseUrl {
    std::string url;  // trimmed, trailing "/" removed; case, port and path as typed
    bool on_own_network = false;

    // An address typed or used now: a plain-http ".local" name is looked up.
    static Result<BaseUrl> parse(std::string_view text);
    // An address read back from the stored entries: no lookup for ".local".
    static Result<BaseUrl> parse_stored(std::string_view text);
    // Both, with the name lookup passed in (tests give their own resolver).
    static Result<BaseUrl> parse_with(std::string_view text, const egress::Lookup& lookup, bool stored);

    friend bool operator==(const BaseUrl&, const BaseUrl&) = default;
};

// An IP literal of this computer or the own network, or "localhost".
bool is_local_host(std::string_view host);

}  // namespace tolvar::providers::cloud
