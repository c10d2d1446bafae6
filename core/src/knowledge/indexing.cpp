// Walking a knowledge folder and indexing its files. Each file is read,
// hashed, extracted and embedded with the store unlocked; its rows are then
// written in one transaction that checks again whether it changed.
#include <algorithm>
#include <set>

#include "db/tx.h"
#include "failure_injection.h"
#include "knowledge/folders.h"
#include "knowledge/model_choice.h"
#include "knowledge/static_model.h"
#include "memory/ingest.h"
#include "ocr/ocr.h"
#include "memory/records.h"
#include "memory/vectors.h"
#include "pdf_text/page_reader.h"
#include "utf8.h"

namespace tolvar::knowledge {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view file_insert =
    "INSERT INTO knowledge_file (id, folder_id, rel_path, size_bytes, mtime_ms, sha256, indexed_at) VALUES ((lower(hex("
    "randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-' || substr('89ab', "
    "(abs(random()) % 4) + 1, 1) || substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6)))), ?1, ?2, ?3, ?4, ?5, "
    "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))";
constexpr std::string_view passage_insert =
    "INSERT INTO knowledge_passage (id, file_id, ordinal, text, context_prefix, model_id, vector) VALUES ((lower(hex("
    "randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || substr(hex(randomblob(2)), 2) || '-' || substr('89ab', "
    "(abs(random()) % 4) + 1, 1) || substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6)))), ?1, ?2, ?3, NULL, ?4, "
    "?5)";
constexpr std::string_view file_lookup = "SELECT id FROM knowledge_file WHERE folder_id = ?1 AND rel_path = ?2";

// Whether the row of this file holds these bytes; its time is brought up to date.
Result<bool> keep_if_unchanged(db::Connection& conn, std::string_view folder_id, std::string_view rel,
                               std::string_view sha, std::uint64_t size, std::int64_t mtime_ms) {
    auto id = TRY(conn.query_value<std::string>(file_lookup, folder_id, rel));
    if (!id) return false;
    auto same = TRY(conn.query_value<std::int64_t>(
        "SELECT COUNT(*) FROM knowledge_file WHERE id = ?1 AND sha256 = ?2 AND size_bytes = ?3", *id, sha,
        static_cast<std::int64_t>(size)));
    if (same.value_or(0) < 1) return false;
    TRY(conn.execute("UPDATE knowledge_file SET mtime_ms = ?1 WHERE id = ?2", mtime_ms, *id));
    return true;
}

memory::OcrReader page_reader() {
    return [](std::span<const std::uint8_t> pdf, const pdf_text::PageProgress& on_page) {
        // No data folder here: the system's language data, when installed, reads the scans.
        return pdf_text::read_pages(ocr::page_reader({}), pdf, on_page);
    };
}

}  // namespace

std::string relative_path(const fs::path& folder, const fs::path& file) {
    fs::path rel;
    if (lies_under(folder, file)) {
        auto f = file.begin();
        for (auto c = folder.begin(); c != folder.end() && !c->empty(); ++c) ++f;
        for (; f != file.end(); ++f)
            if (!f->empty()) rel /= *f;
    } else {
        rel = file;
    }
    std::string text = utf8::lossy(rel.native());
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

bool lies_under(const fs::path& folder, const fs::path& path) {
    auto p = path.begin();
    for (const auto& part : folder) {
        // A trailing separator gives an empty last component.
        if (part.empty()) continue;
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

Walk walk_folder(const fs::path& root) {
    Walk out;
    std::vector<fs::path> stack{root};
    std::size_t entries = 0;
    while (!stack.empty()) {
        const fs::path dir = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, fs::directory_options::none, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (++entries > kWalkEntryLimit) {
                stack.clear();
                break;
            }
            std::error_code sec;
            const auto status = it->symlink_status(sec);
            if (sec) continue;
            if (fs::is_symlink(status)) continue;
            if (fs::is_directory(status)) {
                stack.push_back(it->path());
                continue;
            }
            if (format_for_path(it->path())) out.candidates.push_back(it->path());
            else ++out.skipped;
        }
    }
    std::sort(out.candidates.begin(), out.candidates.end());
    return out;
}

Result<bool> index_file(db::ChatDb& db, std::string_view folder_id, const fs::path& folder_path,
                        const fs::path& file_path, std::string_view model_id, engine::Embed* engine) {
    const auto format = format_for_path(file_path);
    if (!format) return true;
    const std::string rel = relative_path(folder_path, file_path);
    auto file = read_regular_file(file_path, format_limit(*format));
    if (!file) {
        // What sits at the name now is no file to read (a FIFO, past the
        // bound): what was read there before no longer answers either.
        TRY(db.with_conn([&](db::Connection& conn) -> Result<> {
            TRY(conn.execute("DELETE FROM knowledge_file WHERE folder_id = ?1 AND rel_path = ?2", folder_id, rel));
            return {};
        }));
        return true;
    }
    const std::uint64_t size = file->bytes.size();
    const std::string sha = memory::sha256_hex(
        std::string_view(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size()));
    if (TRY(db.with_conn([&](db::Connection& conn) {
            return keep_if_unchanged(conn, folder_id, rel, sha, size, file->mtime_ms);
        })))
        return false;

    auto text = memory::read_document_text(*format, file->bytes, memory::no_transcriber(), page_reader(), {});
    file->bytes = {};
    if (!text) {
        TRY(db.with_conn([&](db::Connection& conn) -> Result<> {
            TRY(conn.execute("DELETE FROM knowledge_file WHERE folder_id = ?1 AND rel_path = ?2", folder_id, rel));
            TRY(conn.execute(file_insert, folder_id, rel, static_cast<std::int64_t>(size), file->mtime_ms, "unreadable"));
            return {};
        }));
        return true;
    }
    std::vector<std::pair<std::string, Embedded>> passages;
    for (auto& passage : split_paragraphs(utf8::lossy(text->text))) {
        auto vector = embed_with(passage, model_id, engine);
        if (!vector) vector = Embedded{std::string(kFastModelId), db::Blob(memory::vectors::vector_bytes, 0)};
        passages.emplace_back(std::move(passage), std::move(*vector));
    }

    TRY(db.with_conn_mut([&](db::Connection& conn) -> Result<> {
        auto tx = TRY(db::Tx::immediate(conn));
        // Another writer may have stored the same bytes meanwhile.
        if (TRY(keep_if_unchanged(conn, folder_id, rel, sha, size, file->mtime_ms))) return tx.commit();
        TRY(conn.execute("DELETE FROM knowledge_file WHERE folder_id = ?1 AND rel_path = ?2", folder_id, rel));
        TRY(conn.execute(file_insert, folder_id, rel, static_cast<std::int64_t>(size), file->mtime_ms, sha));
        const auto id = TRY(conn.query_value<std::string>(file_lookup, folder_id, rel));
        if (!id) return std::unexpected(CoreError::storage("knowledge_file: the new row could not be read back"));
        std::int64_t ordinal = 0;
        for (const auto& [passage, vector] : passages)
            TRY(conn.execute(passage_insert, *id, ordinal++, passage, vector.model_id, vector.vector));
        return tx.commit();
    }));
    return false;
}

Result<std::uint32_t> index_folder(db::ChatDb& db, std::string_view folder_id, const fs::path& folder_path,
                                   engine::Embed* engine) {
    std::error_code ec;
    if (!fs::is_directory(folder_path, ec)) {
        TRY(db.with_conn([&](db::Connection& conn) -> Result<> {
            TRY(mark_gone(conn, folder_id));
            TRY(get_folder(conn, folder_id));
            return {};
        }));
        return 0u;
    }
    const std::string model = TRY(db.with_conn([](db::Connection& conn) { return active_model_id(conn); }));
    const Walk walk = walk_folder(folder_path);
    std::uint32_t skipped = walk.skipped;
    std::uint32_t indexed = 0;
    for (const auto& candidate : walk.candidates) {
        if (indexed >= kWalkFileLimit) {
            ++skipped;
            continue;
        }
        if (TRY(index_file(db, folder_id, folder_path, candidate, model, engine))) ++skipped;
        else ++indexed;
        // Tests hold a large walk halfway, with the store unlocked.
        if (indexed == kWalkFileLimit / 2) failure_injection::gate_at("knowledge::index_folder::halfway");
    }
    // A folder added again: the rows of files no longer there (deleted, or
    // something that is no file put at their name) go, as a watched
    // folder's walk drops them; their passages no longer answer a search.
    std::set<std::string, std::less<>> present;
    for (const auto& candidate : walk.candidates) present.insert(relative_path(folder_path, candidate));
    TRY(db.with_conn([&](db::Connection& conn) -> Result<> {
        std::vector<std::string> stale;
        TRY(conn.for_each("SELECT rel_path FROM knowledge_file WHERE folder_id = ?1",
                          [&](const db::Statement& s) {
                              if (present.contains(s.text_view(0))) return;
                              std::error_code sec;
                              if (!fs::is_regular_file(fs::symlink_status(folder_path / s.text(0), sec)))
                                  stale.push_back(s.text(0));
                          },
                          folder_id));
        for (const auto& rel : stale)
            TRY(conn.execute("DELETE FROM knowledge_file WHERE folder_id = ?1 AND rel_path = ?2", folder_id, rel));
        return {};
    }));
    return skipped;
}

}  // namespace tolvar::knowledge
