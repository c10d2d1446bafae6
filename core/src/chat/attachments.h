// The attachment lookup the chat service sends with a message: a stored
// attachment's kind and its JSON form as the message stores it, and removal
// of the folders of attachments whose messages were deleted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chat/thread_store.h"
#include "core_error.h"
#include "json.h"

namespace tolvar::chat {

struct StoredAttachment {
    std::string id;
    std::string kind;  // "image", "text", …
    json::Value json;  // the form a message's attachment list holds
};

// Whether the text has the shape of the store's ids (hexadecimal digits),
// so a page-given id never reaches a path or a pattern.
bool is_attachment_id(std::string_view id);

// The longest prefix of at most n bytes ending on a character boundary, or
// up to its last line break when that lies in the prefix's second half.
std::string_view cut_text(std::string_view text, std::size_t n);

class Attachments {
public:
    virtual ~Attachments() = default;
    // The store's error (reason "no attachment {id}") for an id without a record.
    virtual Result<StoredAttachment> get(std::string_view attachment_id) = 0;
    // Removes the folders, skipping any path outside the attachments folder.
    virtual void remove_paths(const std::vector<UntrustedAttachmentPath>& paths) = 0;
};

}  // namespace tolvar::chat
