// The ledger's receipts and receipt files: the export selection of a filter,
// the receipt built on one hold of the connection, and the files saved with
// a name of their own into a folder the person picked.
#include <filesystem>

#include <fmt/format.h>

#include "feedback/files.h"
#include "network/ledger.h"
#include "privacy/outbound_mask.h"
#include "privacy/receipt.h"
#include "startup/disk_space.h"
#include "utf8.h"

namespace tolvar::network {
namespace fs = std::filesystem;

namespace {

// The views point at string literals, so a FileKind stays valid for the whole run and can be
// passed around by pointer.
struct FileKind {
    std::string_view kind, name_part, extension;
};
constexpr FileKind file_kinds[] = {
    {"receipt", "network-receipt", "txt"},
    {"csv", "network-history", "csv"},
    {"pdf", "privacy-receipt", "pdf"},
};

// The extension is compared in lower case, so "Report.PDF" counts. A bare ".pdf" does not:
// std::filesystem reads a leading dot as part of the stem and finds no extension.
bool names_a_pdf(const fs::path& place) {
    fs::path name = place.filename();
    return !name.stem().empty() && ascii_lower(name.extension().string()) == ".pdf";
}

CoreError folder_missing() { return CoreError::storage("choose a folder that already exists"); }

// The error_code overload makes a path that can't be examined read as "not a folder" instead of
// throwing.
bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

}  // namespace

Result<std::vector<NetworkEvent>> LedgerStore::export_rows(const ExportFilter& filter) {
    ExportSelection selection;
    switch (filter.range) {
        case ListRange::week: {
            // The later of the two starts wins, so a filter can narrow the week but not widen it:
            // with a bound of 5000, a from_ms of 4000 becomes 5000 and one of 6000 stays.
            std::int64_t bound = now_ms() - week_ms;
            selection.from_ms = filter.from_ms && *filter.from_ms > bound ? *filter.from_ms : bound;
            break;
        }
        case ListRange::session:
            // An explicit start takes the place of the session id; exactly one of the two is set
            // here.
            if (filter.from_ms) selection.from_ms = filter.from_ms;
            else selection.session_id = session_id_;
            break;
        case ListRange::all: selection.from_ms = filter.from_ms; break;
    }
    selection.to_ms = filter.to_ms;
    selection.purpose = filter.purpose;
    selection.outcome = filter.outcome;
    selection.conversation_id = filter.conversation_id;
    return export_selection(selection);
}

Result<network_receipt::Receipt> LedgerStore::receipt(const ExportFilter& filter) {
    auto rows = TRY(export_rows(filter));
    bool keep_text = TRY(keep_search_text());
    return db_->with_conn([&](db::Connection& conn) {
        // Search text goes in only when the filter asks for it and the stored setting keeps it;
        // either one alone leaves it out.
        return network_receipt::build(conn, rows, filter.include_text && keep_text, filter);
    });
}

Result<SavedExport> LedgerStore::save_export(std::string_view place, std::string_view kind,
                                             const ExportFilter& filter) {
    startup::disk_space::RealSpaceProbe space;
    return save_export(place, kind, filter, space);
}

Result<SavedExport> LedgerStore::save_export(std::string_view place, std::string_view kind,
                                             const ExportFilter& filter, startup::disk_space::SpaceProbe& space) {
    // Kinds match exactly, case included, and an unknown one fails before any row is read or any
    // path touched.
    const FileKind* chosen = nullptr;
    for (const auto& k : file_kinds)
        if (k.kind == kind) chosen = &k;
    if (!chosen) return std::unexpected(CoreError::invalid_setting("kind", fmt::format("unknown export kind {}", kind)));

    // Rendering is finished before the with_conn below. receipt() enters with_conn itself, so the
    // two holds follow one another instead of nesting, and the full size is known for the space
    // check.
    std::string bytes;
    std::uint64_t rows = 0;
    if (kind == "csv") {
        auto events = TRY(export_rows(filter));
        bytes = network_receipt::render_csv(events);
        rows = events.size();
    } else {
        auto built = TRY(receipt(filter));
        bytes = kind == "pdf" ? network_receipt::render_pdf(built) : network_receipt::render_text(built);
        rows = built.entries.size();
    }

    fs::path place_path{std::string(place)};
    const bool exact = kind == "pdf" && names_a_pdf(place_path);
    return db_->with_conn([&](db::Connection& conn) -> Result<SavedExport> {
        fs::path target, folder;
        if (exact) {
            std::error_code error;
            // Made absolute first because a bare "a.pdf" has an empty parent path, which would
            // fail the folder check.
            fs::path absolute = fs::absolute(place_path, error);
            if (error) return std::unexpected(folder_missing());
            folder = absolute.parent_path();
            if (!is_folder(folder)) return std::unexpected(folder_missing());
            target = absolute;
        } else {
            if (place.empty() || !is_folder(place_path)) return std::unexpected(folder_missing());
            auto stamps = TRY(feedback::now_stamps(conn));
            std::error_code error;
            // Resolves links and ".." so that the free-name search and the space check work on the
            // real folder.
            folder = fs::canonical(place_path, error);
            if (error) return std::unexpected(CoreError::storage(fmt::format("could not use that folder: {}", error.message())));
            // The first try carries no number and the next ends in "-2", up to "-10000". An empty
            // target means that no free name has been found yet.
            for (int counter = 1; counter <= 10'000 && target.empty(); ++counter) {
                std::string name =
                    counter == 1 ? fmt::format("tolvar-{}-{}.{}", chosen->name_part, stamps.local_minute, chosen->extension)
                                 : fmt::format("tolvar-{}-{}-{}.{}", chosen->name_part, stamps.local_minute, counter,
                                               chosen->extension);
                fs::path candidate = TRY(feedback::place_in_folder(folder, name));
                std::error_code probe;
                // symlink_status does not follow links, so a dangling link also counts as a taken
                // name.
                if (!fs::exists(fs::symlink_status(candidate, probe))) target = candidate;
            }
            if (target.empty())
                return std::unexpected(CoreError::storage("too many files from this minute to find a free name"));
        }
        // An unknown amount of free space doesn't block the save, and a file that fits exactly
        // passes.
        if (auto available = space.available_bytes(folder); available && *available < bytes.size())
            return std::unexpected(CoreError(errors::InsufficientSpace{*available, bytes.size()}));
        TRY(feedback::write_verified(target, bytes));
        // Reached only once the write has succeeded. The path is converted lossily to UTF-8, so
        // for an unusual file name it may differ from the one on disk.
        return SavedExport{utf8::lossy(target.string()), rows};
    });
}

// The result is discarded, so a caller gets no sign of whether the refresh ran.
void LedgerStore::refresh_known_names() {
    (void)db_->with_conn([](db::Connection& conn) -> Result<> {
        outbound_mask::refresh_known_names(conn);
        return {};
    });
}

}  // namespace tolvar::network
