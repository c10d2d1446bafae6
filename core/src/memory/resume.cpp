#include "memory/resume.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "memory/export/file.h"
#include "memory/export/folder.h"
#include "memory/markdown_export.h"
#include "memory/forget_cleanup.h"
#include "memory/records.h"
#include "regular_file.h"
#include "startup/interrupted_operations.h"
#include "utf8.h"

namespace tolvar::memory {

namespace {

namespace fs = std::filesystem;
namespace ops = startup::interrupted_operations;

bool export_folder_like(const std::string& name) {
    return utf8::is_valid(name) && name.size() >= 14 && name.starts_with(exports::folder_prefix);
}

std::vector<fs::path> search_roots(const std::optional<std::string>& destination, const fs::path& data) {
    std::vector<fs::path> roots;
    if (destination) roots.emplace_back(*destination);
    roots.push_back(data);
    if (data.has_parent_path() && data.parent_path() != data) roots.push_back(data.parent_path());
    return roots;
}

// Opened as a regular file within its bound: a FIFO at the name in a
// person's folder is passed over, not waited on, and a sparse file of any
// size is never read into memory.
std::expected<std::string, NotRegular> read_main_file(const fs::path& path) {
    auto read = read_regular_file_or_why(path, exports::main_file_limit);
    if (!read) return std::unexpected(read.error());
    return std::string(read->bytes.begin(), read->bytes.end());
}

// A folder of an export's name whose main file could not be read, in words
// for the start's report: it is not taken for the export, nor removed.
struct PassedOver {
    fs::path folder;
    NotRegular found;
};

// The finished folder of that export, stamped or not.
std::optional<exports::ExportSnapshot> find_folder(const std::string& id, const std::vector<fs::path>& roots,
                                                   std::vector<PassedOver>& passed_over) {
    for (const auto& root : roots) {
        std::error_code ec;
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            std::error_code kind;
            if (!export_folder_like(name) || name.ends_with(".tmp") || !fs::is_directory(it->path(), kind)) continue;
            auto bytes = read_main_file(it->path() / exports::main_file);
            if (!bytes) {
                if (bytes.error().kind != NotRegularKind::missing) passed_over.push_back({it->path(), bytes.error()});
                continue;
            }
            auto decoded = exports::decode_export_file(*bytes);
            if (decoded && decoded->export_id == id) return std::move(*decoded);
        }
    }
    return std::nullopt;
}

void remove_temp_folders(const std::string& id, const std::vector<fs::path>& roots) {
    // An empty id is in every name: it matches no folder at all.
    if (id.empty()) return;
    for (const auto& root : roots) {
        std::vector<fs::path> doomed;
        std::error_code ec;
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const bool ours = export_folder_like(name) || (utf8::is_valid(name) && name.starts_with(markdown_export::vault_prefix));
            if (ours && name.ends_with(".tmp") && name.find(id) != std::string::npos)
                doomed.push_back(it->path());
        }
        for (const auto& path : doomed) fs::remove_all(path, ec);
    }
}

Result<> make_sure_of_audit(db::Connection& conn, const std::string& id, const exports::ExportSnapshot& s) {
    auto count = TRY(conn.query_value<std::int64_t>(
        "SELECT COUNT(*) FROM audit_event WHERE action = 'export' AND entity_type = 'export' AND entity_id LIKE ?1 || '%'",
        id));
    if (count.value_or(0) > 0) return {};
    return write_audit_event(conn, "export", "export", exports::audit_entity_id(s));
}

json::Value settled_entry(std::string_view kind, const std::string& id, const std::vector<PassedOver>& passed_over) {
    json::Value entry{{"kind", kind}, {"export_id", id}};
    if (passed_over.empty()) return entry;
    json::Value list = json::Value::array();
    for (const auto& p : passed_over) {
        const std::string found = p.found.kind == NotRegularKind::too_large
                                      ? fmt::format("a file past the {} bytes an export's main file can hold",
                                                    exports::main_file_limit)
                                      : describe(p.found);
        list.push_back(json::Value{{"folder", p.folder.string()},
                                   {"found", std::string(kind_name(p.found.kind))},
                                   {"text", fmt::format("{} was passed over: its {} is {}", p.folder.string(),
                                                        exports::main_file, found)}});
    }
    entry["passed_over"] = std::move(list);
    return entry;
}

}  // namespace

Result<std::vector<std::string>> resume_forget(db::Connection& conn, const inference::DataPaths& paths) {
    return resume_forgets(conn, paths);
}

Result<std::vector<json::Value>> resume_export(db::Connection& conn, const inference::DataPaths& paths) {
    std::vector<json::Value> settled;
    auto rows = TRY(ops::list_open(conn));
    for (const auto& row : rows) {
        if (row.operation_type != ops::OperationType::export_) continue;
        const auto bar = row.entity_id.find('|');
        const std::string id = row.entity_id.substr(0, bar);
        std::optional<std::string> destination;
        if (bar != std::string::npos) {
            std::string_view rest = std::string_view(row.entity_id).substr(bar + 1);
            if (rest.starts_with("dest=") && rest.size() > 5) destination = std::string(rest.substr(5));
        }
        const auto roots = search_roots(destination, paths.root);
        auto still = TRY(ops::list_open(conn));
        if (std::none_of(still.begin(), still.end(), [&](const auto& r) { return r.id == row.id; })) continue;
        auto drop = [&] { (void)conn.execute("DELETE FROM interrupted_operation WHERE id = ?1", row.id); };
        if (row.last_completed_step == "audited") {
            drop();
            continue;
        }
        std::vector<PassedOver> passed_over;
        if (row.last_completed_step == "renamed" && !id.empty()) {
            if (auto found = find_folder(id, roots, passed_over)) {
                TRY(make_sure_of_audit(conn, id, *found));
                (void)ops::clear(conn, row.id);
                settled.push_back(settled_entry("reconciled", id, passed_over));
                continue;
            }
        }
        remove_temp_folders(id, roots);
        drop();
        settled.push_back(settled_entry("discarded", id, passed_over));
    }
    return settled;
}

}  // namespace tolvar::memory
