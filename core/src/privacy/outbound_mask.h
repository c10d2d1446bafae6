// Outbound masking: personal data in anything that leaves the device becomes
// numbered placeholders ("[personal-data-N]"), put back into what comes back,
// also when the reply streams in chunks.
//
// One rule: a mask lives in memory for one request and its reply, and is
// never stored or logged; placeholder N is always the mask's N-th entry.
// The process-wide known-names list is copied out once per request.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json.h"

namespace tolvar::db {
class Connection;
}

namespace tolvar::outbound_mask {

struct Entry {
    std::string value;        // the masked bytes as they stood
    std::string placeholder;  // "[personal-data-N]"
};

class OutboundMask {
public:
    // Names trimmed of Unicode white space; shorter than two characters dropped.
    static OutboundMask with_names(const std::vector<std::string>& names);

    std::string mask_text(std::string_view text);
    // Strings masked, numbers never; object keys come back in byte order.
    json::Value mask_json(const json::Value& value);
    std::string unmask(std::string_view text) const;
    // The entry whose placeholder is exactly `text`, if any.
    const Entry* entry_for(std::string_view placeholder) const;

    const std::vector<Entry>& entries() const { return entries_; }
    const std::vector<std::string>& names() const { return names_; }

private:
    const std::string& placeholder_for(std::string_view value);

    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> by_value_;  // value → index in entries_
    std::vector<std::string> names_;
    std::vector<std::u32string> name_keys_;  // names_ as the matching reads them
};

// Holds back a reply's tail that may be the start of a placeholder.
class StreamUnmasker {
public:
    explicit StreamUnmasker(std::shared_ptr<const OutboundMask> mask) : mask_(std::move(mask)) {}

    // The text that can be shown now; none when all of it must wait.
    std::optional<std::string> push(std::string_view chunk);
    // The same for a piece the caller gives up: passed on uncopied when it
    // cannot hold a placeholder.
    std::optional<std::string> push_owned(std::string chunk);
    // End of stream: what is still pending, unmasked (possibly empty).
    std::string finish();

private:
    std::shared_ptr<const OutboundMask> mask_;
    std::string pending_;
};

std::vector<std::string> known_names();
void set_known_names(std::vector<std::string> names);
// From the people records; on a failed read the list keeps its content.
void refresh_known_names(db::Connection& conn);

}  // namespace tolvar::outbound_mask
