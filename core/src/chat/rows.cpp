/*
 * Supplies the shared record check with the current wall-clock time and a callback that turns
 * refusal reasons into chat errors.
 */
#include "chat/rows.h"

#include <fmt/format.h>

#include "sync/peers.h"

namespace tolvar::chat::rows {

Result<> checked(const tolvar::records::Table& table, tolvar::records::Fields fields) {
    return tolvar::records::check(table, fields, sync::wall_now_ms(),
                                  [](std::string_view, std::string reason) { return refused(std::move(reason)); });
}

}  // namespace tolvar::chat::rows
