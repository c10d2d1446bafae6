#include "memory/resume.h"

#include "memory/forget_cleanup.h"

namespace tolvar::memory {

namespace {

Result<bool> has_open(db::Connection& conn, std::string_view type) {
    auto count = TRY(conn.query_value<std::int64_t>(
        "SELECT count(*) FROM interrupted_operation WHERE operation_type = ?1", type));
    return count.value_or(0) > 0;
}

}  // namespace

Result<std::vector<std::string>> resume_forget(db::Connection& conn, const inference::DataPaths& paths) {
    return resume_forgets(conn, paths);
}

Result<std::vector<json::Value>> resume_export(db::Connection& conn, const inference::DataPaths&) {
    if (TRY(has_open(conn, "export")))
        return std::unexpected(CoreError(errors::NotImplemented{"resuming an interrupted memory export"}));
    return std::vector<json::Value>{};
}

}  // namespace tolvar::memory
