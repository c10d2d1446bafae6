// A made picture enters its chat as an assistant message whose one
// attachment, of kind "picture", is a copy of the stored picture.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core_error.h"
#include "db/sqlite.h"
#include "images/service.h"

namespace tolvar::images::card {

// The new message's id.
Result<std::string> append_card(db::Connection& conn, const std::filesystem::path& attachments_folder,
                                std::string_view thread_id, const service::PictureMade& made);

}  // namespace tolvar::images::card
