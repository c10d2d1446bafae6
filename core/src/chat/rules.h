// The rules of the chat records' columns, which every writer of a thread, a
// message or a tag applies: the app's stores, sync and restore alike.
#pragma once

#include "records/checks.h"

namespace tolvar::chat {

extern const records::Table thread_rules;
extern const records::Table message_rules;
extern const records::Table thread_tag_rules;

}  // namespace tolvar::chat
