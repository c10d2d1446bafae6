// The files of a message as they go to a paired computer: each attachment's
// name, type, kind and size, a document's stored text with identifying
// numbers masked, a picture's bytes as base64. Never fails: an unreadable
// file is still listed, with empty text or picture.
#pragma once

#include <vector>

#include "chat/attachments.h"
#include "chat/remote.h"

namespace tolvar::chat::remote {

std::vector<RemoteFile> remote_files(Attachments& store, const std::vector<StoredAttachment>& attachments);

}  // namespace tolvar::chat::remote
