/*
 * Writes the memories as a folder of linked Markdown notes, with one more note for commitments and
 * a readme. The export takes a snapshot and a barrier guard, records itself in the journal,
 * renders the files in memory, writes them into a temporary folder inside the destination and
 * renames that folder at the end. Rendering works from the snapshot alone and touches no disk.
 * Note names are settled for the whole vault before any note is rendered, because links refer to
 * notes by name. Failures after the journal row is written go through one path that removes the
 * temporary folder and then the row.
 */
#include "memory/markdown_export.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "barrier.h"
#include "db/sql_ids.h"
#include "durable_file.h"
#include "failure_injection.h"
#include "memory/export/snapshot.h"
#include "memory/records.h"
#include "startup/interrupted_operations.h"
#include "text.h"
#include "utf8.h"

namespace tolvar::memory::markdown_export {

namespace fs = std::filesystem;
namespace ops = startup::interrupted_operations;
using exports::ExportMemory;
using exports::ExportSnapshot;
using exports::ExportVersion;

namespace {

constexpr std::string_view readme =
    "Exported from Tolvar. One file per memory; front matter holds kind, date and source. Links in [[double "
    "brackets]] point to related memories. This folder is not encrypted. Source documents are not copied; use the "
    "full export for those.\n"
    "\n"
    "format: markdown-1\n";

// Falls back to the last version when no current id is set or none matches. The memory must have
// at least one version, since back() on an empty vector is undefined. The result refers into the
// memory passed in.
const ExportVersion& current_version(const ExportMemory& m) {
    if (m.current_version_id)
        for (const auto& v : m.versions)
            if (v.id == *m.current_version_id) return v;
    return m.versions.back();
}

bool dropped_from_title(char32_t c) {
    if (c < 0x20) return true;
    // Some of these are refused in file names on common systems, such as the colon and the
    // question mark; others, such as brackets, the bar, # and ^, have a meaning inside a [[link]].
    static constexpr std::u32string_view banned = U"\"#*/:<>?[\\]^|";
    return banned.find(c) != std::u32string_view::npos;
}

std::string_view first_line(std::string_view text) {
    // Without a line break find gives npos and the whole text is taken. A trailing carriage return
    // is removed so that CRLF text gives the same line.
    auto line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// Used for the Commitments link in a note and for the "Relies on" line, so both sides of the link
// agree on which ones count.
bool relied_link(const exports::ExportLink& l) { return l.status == "active" || l.status == "manual"; }

std::string render_memory(const ExportMemory& m, const std::vector<std::string>& related, bool relied_on) {
    const auto& current = current_version(m);
    // The note mixes two versions on purpose: date and body come from the current one, source and
    // source document from the first, which tells where the memory began.
    const auto& first = m.versions.front();
    std::string out = "---\n";
    out += "id: " + quote_front_matter(m.id) + "\n";
    out += "kind: " + quote_front_matter(m.kind) + "\n";
    out += "date: " + quote_front_matter(current.effective_from) + "\n";
    out += "created: " + quote_front_matter(m.created_at) + "\n";
    out += "source: " + quote_front_matter(first.origin_kind) + "\n";
    if (first.origin_source) out += "source_document: " + quote_front_matter(first.origin_source->source_document_id) + "\n";
    out += fmt::format("use_in_answers: {}\n", m.use_in_answers ? "true" : "false");
    out += "---\n\n";
    out += current.content.value_or("");
    out += "\n";
    // Pointers into the memory's own versions, valid while it is. A version without words is left
    // out, so the heading appears only when there is something under it.
    std::vector<const ExportVersion*> earlier;
    for (const auto& v : m.versions)
        if (v.id != current.id && v.content && !v.content->empty()) earlier.push_back(&v);
    if (!earlier.empty()) {
        // Compared as text; versions with the same date keep the order the snapshot gave them.
        std::stable_sort(earlier.begin(), earlier.end(),
                         [](const auto* a, const auto* b) { return a->effective_from < b->effective_from; });
        out += "\n## Earlier versions\n";
        for (const auto* v : earlier) {
            std::string content = *v->content;
            // A line break would end the list item, so an earlier version is flattened to one
            // line.
            std::replace(content.begin(), content.end(), '\n', ' ');
            out += "- " + quote_front_matter(v->effective_from) + ": " + content + "\n";
        }
    }
    if (!related.empty() || relied_on) {
        out += "\n## Related\n";
        for (const auto& name : related) out += "- [[" + name + "]]\n";
        if (relied_on) out += "- [[Commitments]]\n";
    }
    return out;
}

}  // namespace

std::string temp_folder_name(std::string_view export_id) { return fmt::format("{}{}.tmp", vault_prefix, export_id); }

// Makes a double-quoted front matter value that stays on one line. A line break becomes a
// backslash and an n, and say "hi" becomes "say \"hi\"", so the text can neither close the quotes
// nor start a new key.
std::string quote_front_matter(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

// The title can hold no "/", no NUL and no other control character, and a
// name of only dots ends empty and becomes "Memory": no note leaves the vault.
std::string note_title(const ExportMemory& m) {
    const std::string text = current_version(m).content.value_or("");
    const std::string_view line = utf8::trim(first_line(text));
    if (line.empty()) return "Memory";
    std::string kept;
    for (std::size_t at = 0; at < line.size();) {
        const std::size_t start = at;
        const char32_t c = utf8::next(line, at);
        // The original bytes of a kept character are copied, from where it started to where the
        // decoder stopped, so characters of several bytes stay whole.
        if (!dropped_from_title(c)) kept.append(line.substr(start, at - start));
    }
    std::string title;
    // Dropping characters can leave gaps, so the words are joined again with single spaces: "a /
    // b" loses the slash and becomes "a b".
    for (auto word : text::split_white_space(kept)) {
        if (!title.empty()) title += ' ';
        title.append(word);
    }
    // The limit counts characters, not bytes, so a title in a script with longer encodings is not
    // cut earlier.
    if (utf8::char_count(title) > 60) {
        const std::string_view cut = utf8::first_chars(title, 60);
        const bool space_after = title.size() > cut.size() && title[cut.size()] == ' ';
        std::string_view kept_cut = cut;
        // Cuts back to a whole word unless the limit already fell at a word's end. A 58-letter
        // word followed by "dinner" is first cut after the "d" and then shortened to the 58
        // letters. One word longer than 60 has no space to go back to and is cut inside.
        if (!space_after)
            if (auto space = cut.rfind(' '); space != std::string_view::npos) kept_cut = cut.substr(0, space);
        // A new string is built first, because the view still points into title.
        title = std::string(kept_cut);
    }
    while (!title.empty() && title.back() == ' ') title.pop_back();
    while (!title.empty() && title.back() == '.') title.pop_back();
    // A title whose characters were all dropped ends empty and takes the same name as an empty
    // memory; the vault numbers such repeats.
    return title.empty() ? "Memory" : title;
}

std::string render_commitments(const ExportSnapshot& s, const std::unordered_map<std::string, std::string>& note_of_version) {
    std::string out = "---\ntype: \"commitments\"\n---\n\n# Commitments\n";
    if (s.commitments.empty()) return out + "\nNo commitments.\n";
    for (const auto& c : s.commitments) {
        std::string title = "Commitment";
        // The heading is the first line of the wording that is not blank. "\n  Send report\nby
        // Friday" gives "Send report"; a wording of blank lines only keeps "Commitment".
        if (c.what) {
            std::string_view rest = *c.what;
            while (true) {
                const auto nl = rest.find('\n');
                auto line = rest.substr(0, nl);
                if (line.ends_with('\r')) line.remove_suffix(1);
                if (auto t = utf8::trim(line); !t.empty()) {
                    title = std::string(t);
                    break;
                }
                if (nl == std::string_view::npos) break;
                rest.remove_prefix(nl + 1);
            }
        }
        out += "\n## " + title + "\n";
        out += "- To: " + c.to_whom.value_or("") + "\n";
        out += "- Due: " + c.due_date.value_or("") + "\n";
        out += "- Status: " + c.status + "\n";
        out += "- Recorded: " + c.recorded_at + "\n";
        std::vector<std::string> relies;
        for (const auto& link : c.links) {
            if (!relied_link(link)) continue;
            auto found = note_of_version.find(link.memory_version_id);
            // A link to a version that is not in the snapshot has no note to point to and is left
            // out.
            if (found == note_of_version.end()) continue;
            // Versions of one memory share a note, so a commitment tied to two of them names the
            // note once, in the order of its links.
            if (std::find(relies.begin(), relies.end(), found->second) == relies.end()) relies.push_back(found->second);
        }
        if (!relies.empty()) {
            out += "- Relies on: ";
            for (std::size_t i = 0; i < relies.size(); ++i) out += (i ? ", [[" : "[[") + relies[i] + "]]";
            out += "\n";
        }
        for (const auto& h : c.history)
            if (h.field == "note") out += "- Note (" + h.changed_at + "): " + h.new_value.value_or("") + "\n";
    }
    return out;
}

std::vector<VaultFile> render_markdown_vault(const ExportSnapshot& s) {
    // Held back in lower case for the two fixed files: a memory titled "Readme" becomes "Readme 2"
    // and does not take the place of README.md.
    std::unordered_set<std::string> taken{"commitments", "readme"};
    std::vector<std::string> names;
    std::unordered_map<std::string, std::string> note_of_version;
    std::unordered_map<std::string, std::size_t> memory_of_version;
    names.reserve(s.memories.size());
    for (std::size_t i = 0; i < s.memories.size(); ++i) {
        const auto& m = s.memories[i];
        const std::string title = note_title(m);
        // Numbering starts at 2 and follows the snapshot's order. "Lunch", "lunch" and "Lunch 2"
        // become "Lunch", "lunch 2" and "Lunch 2 2", because the plain form of the third is
        // already taken by then.
        std::string name = title;
        // Compared case-folded, so no two notes collide on a case-insensitive disk.
        for (int n = 2; taken.contains(text::lower(name)); ++n) name = fmt::format("{} {}", title, n);
        taken.insert(text::lower(name));
        // Old versions are mapped as well, so a commitment that relied on an earlier wording still
        // leads to the memory's note.
        for (const auto& v : m.versions) {
            note_of_version.emplace(v.id, name);
            memory_of_version.emplace(v.id, i);
        }
        names.push_back(std::move(name));
    }
    std::vector<bool> relied(s.memories.size(), false);
    if (!s.memories.empty())
        for (const auto& c : s.commitments)
            for (const auto& link : c.links)
                if (relied_link(link))
                    if (auto found = memory_of_version.find(link.memory_version_id); found != memory_of_version.end())
                        relied[found->second] = true;
    // Groups memories by the document their first version came from; members of a group become
    // each other's related notes.
    std::unordered_map<std::string, std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < s.memories.size(); ++i)
        if (const auto& src = s.memories[i].versions.front().origin_source) groups[src->source_document_id].push_back(i);

    std::vector<VaultFile> files;
    files.reserve(s.memories.size() + 2);
    // A second pass, because a related note may come later in the list and its name must be
    // settled by now.
    for (std::size_t i = 0; i < s.memories.size(); ++i) {
        // The set orders the related names, so the list does not depend on the order of the
        // memories.
        std::set<std::string> related;
        if (const auto& src = s.memories[i].versions.front().origin_source)
            for (std::size_t other : groups[src->source_document_id])
                if (other != i) related.insert(names[other]);
        files.emplace_back(names[i] + ".md",
                           render_memory(s.memories[i], {related.begin(), related.end()}, relied[i]));
    }
    files.emplace_back("Commitments.md", render_commitments(s, note_of_version));
    files.emplace_back("README.md", std::string(readme));
    return files;
}

// Writes through the open folder, stops at the first file that fails and leaves the files before
// it for the caller to remove. The result is the sum of the bodies' bytes.
Result<std::uint64_t> write_files(const std::vector<VaultFile>& files, int folder) {
    std::uint64_t total = 0;
    for (const auto& [name, body] : files) {
        if (auto ec = exports::write_private_file_in(folder, name, body))
            return std::unexpected(exports::user_write_error("write " + name, ec));
        total += body.size();
    }
    return total;
}

namespace {

// The repaired wordings the vault writes: a memory's versions, a
// commitment's what and whom and each note it was given; a correction's
// reason and a commitment's other changes stay out of it, so they are not
// named either.
bool in_vault(const ExportSnapshot& s, const exports::RepairedWording& r) {
    if (r.table == "memory_version") return r.column == "content";
    if (r.table == "commitment") return r.column == "what" || r.column == "to_whom";
    if (r.table != "commitment_history" || r.column != "new_value") return false;
    // A history repair names only its row, so the row is looked up to learn whether it is a note
    // or another change.
    for (const auto& c : s.commitments)
        for (const auto& h : c.history)
            if (h.id == r.id) return h.field == "note";
    return false;
}

}  // namespace

Result<exports::ExportOutcome> export_markdown(db::ChatDb& store, const inference::DataPaths& paths,
                                               const std::string& destination, const exports::CancelCheck& cancel) {
    // Carries the snapshot and its guard out of the store's lock, so rendering and writing do not
    // hold the lock while the guard still covers the exported ids.
    struct Started {
        std::string id, row;
        ExportSnapshot snapshot;
        barrier::ReaderGuard guard;
    };
    // The journal row names the export and its destination: a crash while
    // the temporary folder exists leaves it for the next start to remove.
    auto started = store.with_conn([&](db::Connection& c) -> Result<Started> {
        auto id = c.query_value<std::string>(fmt::format("SELECT {}", db::uuid_v4_sql));
        if (!id) return std::unexpected(CoreError::from_sqlite(id.error()));
        if (!*id) return std::unexpected(CoreError::storage("no export id"));
        auto snap = exports::snapshot(paths.db, **id);
        if (!snap) return std::unexpected(snap.error());
        // Entered before the journal row is written, so a refusal here returns with no row to
        // clear.
        auto guard = barrier::enter(exports::exported_ids(*snap));
        if (!guard) return std::unexpected(guard.error());
        auto row = ops::start(c, ops::OperationType::export_, fmt::format("{}|dest={}", **id, destination), "writing");
        if (!row) return std::unexpected(CoreError::from_sqlite(row.error()));
        return Started{**id, *row, std::move(*snap), std::move(*guard)};
    });
    if (!started) return std::unexpected(started.error());
    // These names refer into started, which therefore has to live to the end of the function, and
    // the guard with it.
    const auto& [id, row, snap, guard] = *started;
    auto clear_row = [&] {
        (void)store.with_conn([&](db::Connection& c) -> Result<> {
            (void)ops::clear(c, row);
            return {};
        });
    };
    const fs::path dest(destination);
    const std::string temp_name = temp_folder_name(id);
    int folder = -1;
    bool temp_made = false;
    // The folder goes first and the row after it: a crash in between leaves the row, and with it
    // the record of what may remain. temp_made keeps the removal from running before the
    // destination is open and the folder made.
    auto fail = [&](CoreError error) -> Result<exports::ExportOutcome> {
        if (temp_made) durable_file::remove_tree_in(folder, temp_name);
        clear_row();
        return std::unexpected(std::move(error));
    };

    if (cancel && cancel()) return fail(CoreError(errors::Cancelled{}));
#ifdef TOLVAR_TEST_HOOKS
    if (const char* at = std::getenv("TOLVAR_FAIL_AT"); at && std::string_view(at) == "memory::markdown_export::write")
        return fail(CoreError::storage("Tolvar cannot write to that folder. Pick another folder and try again."));
#endif
    // Rendered before the destination is touched, so the disk work starts with finished contents.
    const auto files = render_markdown_vault(snap);
    if (auto ec = exports::make_private_folders(dest)) return fail(exports::user_write_error("create temp dir", ec));
    // The destination is opened once and every step after goes through it,
    // so a destination swapped for a link meanwhile is never written
    // through, and what a failure leaves is removed from the folder it is in.
    auto chosen = durable_file::Folder::open(dest);
    if (!chosen) return fail(exports::user_write_error("open destination", chosen.error()));
    folder = chosen->fd();
    // Fails if the name already exists, so an existing folder is never reused. Mode 0700 lets only
    // the owner in.
    if (::mkdirat(folder, temp_name.c_str(), 0700) != 0)
        return fail(exports::user_write_error("create temp dir", {errno, std::system_category()}));
    temp_made = true;
    auto temp = durable_file::Folder::open_in(folder, temp_name);
    if (!temp) return fail(exports::user_write_error("open temp dir", temp.error()));
    auto written = write_files(files, temp->fd());
    if (!written) return fail(written.error());
    failure_injection::kill_at("memory::markdown_export::after_write");
    // The last point at which cancelling takes effect; from here the export runs on to its end or
    // to an error.
    if (cancel && cancel()) return fail(CoreError(errors::Cancelled{}));
    // Notes, then the folder's entries, then after the rename the destination:
    // a power loss leaves no empty note under the final name.
    if (auto ec = exports::sync_file_system(temp->fd())) return fail(exports::user_write_error("sync temp dir", ec));
    if (auto ec = durable_file::sync_folder(temp->fd())) return fail(exports::user_write_error("sync temp dir", ec));

    // A failed date query does not fail the export: the folder then takes 1970-01-01 as its date.
    const std::string date = store.with_conn([](db::Connection& c) -> Result<std::string> { return exports::today_utc(c); })
                                 .value_or("1970-01-01");
    auto final_name = exports::free_folder_name_in(folder, vault_prefix, date);
    if (!final_name) return fail(final_name.error());
    // Both names are in the same folder, so the rename is a single step and the final name never
    // shows a half-written vault.
    if (::renameat(folder, temp_name.c_str(), folder, final_name->c_str()) != 0)
        return fail(exports::user_write_error("rename to final name", {errno, std::system_category()}));
    // The temporary name no longer exists, so there is nothing left under it to remove.
    temp_made = false;
    (void)durable_file::sync_folder(folder);
    // Cleared only after the rename, so the journal names the export for as long as a temporary
    // folder can exist.
    clear_row();
    const fs::path final_path = dest / *final_name;

    exports::ExportOutcome out;
    out.export_id = id;
    out.destination = utf8::lossy(final_path.string());
    out.memories = snap.memories.size();
    for (const auto& m : snap.memories) out.versions += m.versions.size();
    // Always 0, as this format copies no source documents.
    out.documents = 0;
    out.commitments = snap.commitments.size();
    out.size_bytes = *written;
    for (const auto& r : snap.repaired)
        if (in_vault(snap, r)) out.repaired.push_back(r);
    // The audit entry holds the export's id and counts, none of the exported words.
    TRY(store.with_conn([&](db::Connection& c) -> Result<> {
        return write_audit_event(c, "export", "export",
                                 fmt::format("{};memories={};versions={};documents=0;commitments={}", id, out.memories,
                                             out.versions, out.commitments));
    }));
    return out;
}

}  // namespace tolvar::memory::markdown_export
