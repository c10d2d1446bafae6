// What this device syncs: the person's choice of what travels ("chats and
// memory", or files too), what may travel over a metered connection, and
// the row filter that keeps files out of a session in both directions.
//
// One rule: a choice that lets files travel again starts the exchange over
// (cursors back to the start, rows with files entered in the log afresh),
// so what was held back before still reaches the other side.
#pragma once

#include <optional>
#include <string_view>

#include "core_error.h"
#include "db/sqlite.h"
#include "sync/merge.h"

namespace tolvar::sync::scope {

enum class WhatToSync { chats_memory, all };
enum class MobileData { chats_memory, all, wifi_only };

std::string_view name_of(WhatToSync what);
std::string_view name_of(MobileData mobile);
std::optional<WhatToSync> what_from(std::string_view text);
std::optional<MobileData> mobile_from(std::string_view text);

// Unset or unreadable as stored: chats and memory.
Result<WhatToSync> read_what(db::Connection& conn);
Result<MobileData> read_mobile(db::Connection& conn);
Result<> set_what(db::Connection& conn, WhatToSync what);
Result<> set_mobile(db::Connection& conn, MobileData mobile);

struct Scope {
    bool files = false;  // the files of messages travel
    bool hold = false;   // nothing travels: metered, and Wi-Fi only was chosen
    friend bool operator==(const Scope&, const Scope&) = default;
};
Scope scope_of(WhatToSync what, MobileData mobile, bool metered);
Result<Scope> read_scope(db::Connection& conn, bool metered);

// The row without its files lane: its columns and its stamp.
void without_files(merge::IncomingRow& row);

}  // namespace tolvar::sync::scope
