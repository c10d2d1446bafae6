// The Markdown vault: its rendering from a snapshot, and the export on a real
// store into real folders, including what a stop or a crash leaves behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "memory/fixture.h"
#include "memory/markdown_export.h"
#include "memory/resume.h"
#include "schema/open.h"
#include "support/temp_dir.h"

namespace tolvar::memory::markdown_export {
namespace {

namespace fs = std::filesystem;
using exports::ExportMemory;
using exports::ExportVersion;
using testing::MemoryStore;

// A document id decides the version's origin: with one it counts as an extraction quoting span 0-3
// of that document, without one as the user's own entry with no source. The one date serves as
// both start and creation time.
ExportVersion version(std::string id, std::string memory, std::optional<std::string> content, std::string from,
                      std::optional<std::string> document = std::nullopt) {
    ExportVersion v;
    v.id = std::move(id);
    v.memory_id = std::move(memory);
    v.content = std::move(content);
    v.origin_kind = document ? "extraction" : "user_entry";
    v.effective_from = from;
    v.created_at = from;
    if (document) v.origin_source = exports::CandidateSource{*document, "0-3"};
    return v;
}

// The last version given becomes the current one, so callers list them oldest first and pass at
// least one: back() on an empty vector is undefined.
ExportMemory memory(std::string id, std::vector<ExportVersion> versions) {
    ExportMemory m;
    m.id = std::move(id);
    m.kind = "preference";
    m.status = "active";
    // Read before the versions are moved out below; after the move there would be no last element
    // to ask.
    m.current_version_id = versions.back().id;
    m.created_at = "2026-01-01T00:00:00Z";
    m.versions = std::move(versions);
    return m;
}

TEST(MarkdownVault, RendersNamesNotesCommitmentsAndReadme) {
    exports::ExportSnapshot s;
    // The current version v2 was typed, yet the note expected below says "extraction" and names
    // d1: source and document come from the first version, while title, date and body come from
    // the current one.
    s.memories.push_back(memory("m1", {version("v1", "m1", "Coffee\nblack", "2026-01-01", "d1"),
                                       version("v2", "m1", "Tea.\nwith milk", "2026-02-01")}));
    // "tea" differs from m1's title "Tea" in case alone, so it has to take " 2". It also shares
    // document d1 with m1, which m3 and m4 do not, and m1's Related list names it and neither of
    // those.
    s.memories.push_back(memory("m2", {version("v3", "m2", "tea", "2026-01-02", "d1")}));
    // The vault writes a README.md of its own, so a memory with that title has to step aside to
    // "README 2.md".
    s.memories.push_back(memory("m3", {version("v4", "m3", "README", "2026-01-03")}));
    // The slash is dropped from the file name, giving "..x.md", while the note's body keeps "../x"
    // as it was written.
    s.memories.push_back(memory("m4", {version("v5", "m4", "../x", "2026-01-04")}));
    s.memories[3].use_in_answers = false;
    exports::ExportCommitment c;
    c.id = "c1";
    // The heading is the first line that holds text, trimmed: the empty line before it and
    // everything after it stay out.
    c.what = "\n  Bring tea  \nsecond line";
    c.to_whom = "Ann";
    c.status = "open";
    c.recorded_at = "2026-01-05";
    // l1 and l2 point at two versions of the same memory, so one [[Tea]] is expected for both. l3
    // is retired, and l4 names a version that is not in the snapshot; neither gives a link.
    c.links = {{"l1", "v2", "active", "2026-01-05", std::nullopt},
               {"l2", "v1", "manual", "2026-01-05", std::nullopt},
               {"l3", "v4", "retired", "2026-01-05", std::nullopt},
               {"l4", "elsewhere", "active", "2026-01-05", std::nullopt}};
    // The note is printed under the commitment, the status change is not; the printed status comes
    // from the commitment itself, which still says "open".
    c.history = {{"h1", "note", std::nullopt, "with honey", "user", "2026-01-06"},
                 {"h2", "status", "open", "done", "user", "2026-01-07"}};
    s.commitments.push_back(c);

    const auto files = render_markdown_vault(s);
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.first);
    // Notes keep the order of the snapshot's memories, and the two fixed files come last. The
    // indexes used below rest on this order.
    EXPECT_EQ(names, (std::vector<std::string>{"Tea.md", "tea 2.md", "README 2.md", "..x.md", "Commitments.md",
                                               "README.md"}));
    // The current text keeps its line break, but an earlier version is folded onto its list line:
    // "Coffee\nblack" becomes "Coffee black".
    EXPECT_EQ(files[0].second,
              "---\nid: \"m1\"\nkind: \"preference\"\ndate: \"2026-02-01\"\ncreated: \"2026-01-01T00:00:00Z\"\n"
              "source: \"extraction\"\nsource_document: \"d1\"\nuse_in_answers: true\n---\n\nTea.\nwith milk\n"
              "\n## Earlier versions\n- \"2026-01-01\": Coffee black\n\n## Related\n- [[tea 2]]\n- [[Commitments]]\n");
    // With no document, no earlier version and nothing related, the source_document line and both
    // sections are left out, not printed empty.
    EXPECT_EQ(files[3].second,
              "---\nid: \"m4\"\nkind: \"preference\"\ndate: \"2026-01-04\"\ncreated: \"2026-01-01T00:00:00Z\"\n"
              "source: \"user_entry\"\nuse_in_answers: false\n---\n\n../x\n");
    // An unset due date still prints its label, with a space after the colon, so the expected text
    // must keep that trailing space.
    EXPECT_EQ(files[4].second,
              "---\ntype: \"commitments\"\n---\n\n# Commitments\n\n## Bring tea\n- To: Ann\n- Due: \n- Status: open\n"
              "- Recorded: 2026-01-05\n- Relies on: [[Tea]]\n- Note (2026-01-06): with honey\n");
    EXPECT_EQ(files[5].second,
              "Exported from Tolvar. One file per memory; front matter holds kind, date and source. Links in [[double "
              "brackets]] point to related memories. This folder is not encrypted. Source documents are not copied; "
              "use the full export for those.\n\nformat: markdown-1\n");

    EXPECT_EQ(render_commitments({}, {}), "---\ntype: \"commitments\"\n---\n\n# Commitments\n\nNo commitments.\n");
    // Quote, backslash, newline and carriage return are escaped; the tab goes through as it is.
    EXPECT_EQ(quote_front_matter("a\"b\\c\nd\re\tf"), "\"a\\\"b\\\\c\\nd\\re\tf\"");
}

TEST(MarkdownVault, TitlesStayInsideTheFolderAndFoldCase) {
    // 62 characters in all. The first 60 are the 59 letters and the space, and a title may not end
    // in that space, so 59 remain.
    const std::string sixty_one = std::string(59, 'a') + " bc";
    // With no space to break at, the word is cut at 60 characters.
    const std::string long_word = std::string(70, 'w');
    struct Case {
        std::optional<std::string> content;
        std::string title;
    };
    // Content that is missing, blank or made of nothing but one or two dots falls back to
    // "Memory". The case with a zero byte passes its length of 3, since a plain literal would end
    // at that byte and test just "a".
    const Case cases[] = {
        {std::nullopt, "Memory"},
        {"   \n", "Memory"},
        {".", "Memory"},
        {"..", "Memory"},
        {"../../etc/passwd", "....etcpasswd"},
        {std::string("a\0b", 3) + "\tc", "abc"},
        {"  What: *is* [this]?  \r\nsecond", "What is this"},
        {"many   spaces\u00a0here", "many spaces here"},
        {sixty_one, std::string(59, 'a')},
        {std::string(60, 'a') + " next", std::string(60, 'a')},
        {long_word, std::string(60, 'w')},
        {"ends with dots . . ...", "ends with dots . . "},  // the space the dots leave stays
        {std::string(70, 'x') + "\xF0\x9F\x98\x80", std::string(60, 'x')},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.value_or("(none)"));
        EXPECT_EQ(note_title(memory("m", {version("v", "m", c.content, "2026-01-01")})), c.title);
    }
    // Folded by full Unicode case mapping, not ASCII: "ÉTÉ" and "été" share a name.
    exports::ExportSnapshot s;
    s.memories.push_back(memory("a", {version("va", "a", "\xC3\x89T\xC3\x89", "2026-01-01")}));
    s.memories.push_back(memory("b", {version("vb", "b", "\xC3\xA9t\xC3\xA9", "2026-01-01")}));
    s.memories.push_back(memory("c", {version("vc", "c", "Commitments", "2026-01-01")}));
    const auto files = render_markdown_vault(s);
    // The earlier memory keeps the plain name and the later one takes the number, in its own
    // spelling.
    EXPECT_EQ(files[1].first, "\xC3\xA9t\xC3\xA9 2.md");
    // The commitments file comes after the notes, yet its name is already held when this note asks
    // for it.
    EXPECT_EQ(files[2].first, "Commitments 2.md");
}

mode_t mode_of(const fs::path& p) {
    // Zeroed first, so a path that cannot be read shows as mode 0 and fails the comparison with
    // 0600 or 0700.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // Passing ec makes a folder that cannot be opened yield an empty list instead of throwing.
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted by byte to compare with a fixed
    // list: capitals come before small letters.
    std::sort(names.begin(), names.end());
    return names;
}

Result<exports::ExportOutcome> run_vault(MemoryStore& store, const fs::path& dest, exports::CancelCheck cancel = {}) {
    return export_markdown(*store.db, inference::DataPaths::under(store.dir.path()), dest.string(), cancel);
}

TEST(MarkdownVaultExport, WritesAPrivateVaultAuditsItAndCountsOnTheSameDay) {
    // The store is encrypted, yet the note is read back below as plain text.
    MemoryStore store{MemoryStore::Encrypted{}};
    store.remember("I like green tea");
    store.remember("My sister is Ann");
    // Neither "picked" nor "vaults" exists yet: the export has to make them, and the last one must
    // come out private too.
    const fs::path dest = store.dir / "picked" / "vaults";
    // SQLite's 'now' is UTC, so the folder is expected to carry the UTC date, not the local one.
    const std::string today = store.text("SELECT strftime('%Y-%m-%d', 'now')");

    auto out = run_vault(store, dest);
    ASSERT_TRUE(out) << out.error().message();
    const fs::path vault = dest / ("tolvar-markdown-" + today);
    EXPECT_EQ(out->destination, vault.string());
    EXPECT_EQ(out->memories, 2u);
    EXPECT_EQ(out->versions, 2u);
    EXPECT_EQ(out->documents, 0u);
    EXPECT_EQ(entries(vault), (std::vector<std::string>{"Commitments.md", "I like green tea.md", "My sister is Ann.md",
                                                        "README.md"}));
    std::uint64_t total = 0;
    for (const auto& name : entries(vault)) {
        total += fs::file_size(vault / name);
        EXPECT_EQ(mode_of(vault / name), 0600u) << name;
    }
    EXPECT_EQ(out->size_bytes, total);
    EXPECT_EQ(mode_of(vault), 0700u);
    EXPECT_EQ(mode_of(dest), 0700u);
    // The blank line in front ties the match to the body below the front matter.
    EXPECT_NE(testing::read_file(vault / "I like green tea.md").find("\n\nI like green tea\n"), std::string::npos);
    EXPECT_EQ(store.text("SELECT entity_id FROM audit_event WHERE action = 'export'"),
              out->export_id + ";memories=2;versions=2;documents=0;commitments=0");
    // The row that marks an export under way has to be gone once it ends well, or the next start
    // would find something to settle.
    EXPECT_EQ(store.count("SELECT count(*) FROM interrupted_operation"), 0);

    auto again = run_vault(store, dest);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->destination, (dest / ("tolvar-markdown-" + today + "-2")).string());
    // Two vaults and nothing else: the first is not replaced, and no temporary folder stays beside
    // them.
    EXPECT_EQ(entries(dest).size(), 2u);
}

TEST(MarkdownVaultExport, AStopOrFailureLeavesNoTemporaryFolderNoRowAndNoAudit) {
    MemoryStore store;
    store.remember("a fact");
    const fs::path dest = store.dir / "out";
    fs::create_directories(dest);
    struct Case {
        const char* name;
        exports::CancelCheck cancel;
        const char* fail_at;
        std::string kind;
    };
    // Counts the asks of the second case alone. Its check lets the first ask pass and stops at the
    // second, when the files are already written; the count of 2 at the end shows that it got that
    // far.
    int asked = 0;
    const Case cases[] = {
        {"stop before writing", [] { return true; }, nullptr, "cancelled"},
        {"stop after writing", [&] { return ++asked == 2; }, nullptr, "cancelled"},
        {"injected write failure", {}, "memory::markdown_export::write", "storage_failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for this one run and cleared right after it, before an assertion can leave the test,
        // so the failure does not leak into later runs.
        if (c.fail_at) ::setenv("TOLVAR_FAIL_AT", c.fail_at, 1);
        auto out = run_vault(store, dest, c.cancel);
        ::unsetenv("TOLVAR_FAIL_AT");
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind(), c.kind);
        if (c.fail_at) {
            EXPECT_EQ(out.error().message(),
                      "storage failure: Tolvar cannot write to that folder. Pick another folder and try again.");
        }
        // The folder itself existed before the export and stays; what must be gone is everything
        // the export put in it.
        EXPECT_TRUE(fs::is_empty(dest));
    }
    EXPECT_EQ(asked, 2);

    // A file where the vault's folder must go: the write fails, and nothing of it stays.
    const fs::path blocked = store.dir / "blocked";
    // A path below a regular file cannot be created by any user, whereas permission bits would not
    // stop a test run as root.
    testing::write_file(blocked, "a file, not a folder");
    auto out = run_vault(store, blocked / "inside");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "storage failure: Tolvar could not write to that folder. Pick another folder and try again.");
    // One store serves all the failures above, so a row or an audit event left by any of them
    // would show in these two counts.
    EXPECT_EQ(store.count("SELECT count(*) FROM interrupted_operation"), 0);
    EXPECT_EQ(store.count("SELECT count(*) FROM audit_event WHERE action = 'export'"), 0);
}

TEST(MarkdownVaultExport, ADestinationSwappedForALinkMidWayIsNotWrittenThrough) {
    MemoryStore store;
    store.remember("a fact kept in clear");
    const std::string today = store.text("SELECT strftime('%Y-%m-%d', 'now')");
    const std::string name = "tolvar-markdown-" + today;
    struct Case {
        const char* name;
        bool cancel;  // at the ask after the notes are written, where the swap is made
    };
    for (const Case c : {Case{"swapped before the move into place", false}, Case{"swapped, then cancelled", true}}) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so that the three folder names are free again.
        testing::TempDir out;
        const fs::path chosen = out / "chosen", moved = out / "moved", elsewhere = out / "elsewhere";
        fs::create_directories(chosen);
        fs::create_directories(elsewhere);
        // A name in the link's target that a vault would take if named there.
        fs::create_directory(elsewhere / name);
        int asked = 0;
        auto result = run_vault(store, chosen, [&] {
            if (++asked != 2) return false;
            // The folder keeps its identity under the new name. A writer that holds on to the
            // folder ends up in "moved"; one that looks the path up again would land in
            // "elsewhere".
            fs::rename(chosen, moved);
            fs::create_directory_symlink(elsewhere, chosen);
            return c.cancel;
        });
        // Without a second ask the swap was not made, and the checks below would prove nothing.
        ASSERT_EQ(asked, 2);
        EXPECT_EQ(entries(elsewhere), std::vector<std::string>{name});
        EXPECT_TRUE(fs::is_empty(elsewhere / name));
        EXPECT_EQ(store.count("SELECT count(*) FROM interrupted_operation"), 0);
        if (c.cancel) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind(), "cancelled");
            EXPECT_TRUE(fs::is_empty(moved)) << "the temporary folder is removed where it was made";
            continue;
        }
        ASSERT_TRUE(result) << result.error().message();
        // The plain name, without "-2": had the link been followed to look for taken names, the
        // folder planted in its target would have pushed the vault to the next one.
        EXPECT_EQ(entries(moved), std::vector<std::string>{name}) << "named by what the folder written holds";
        EXPECT_EQ(entries(moved / name), (std::vector<std::string>{"Commitments.md", "README.md", "a fact kept in clear.md"}));
        EXPECT_EQ(result->size_bytes, fs::file_size(moved / name / "Commitments.md") + fs::file_size(moved / name / "README.md") +
                                          fs::file_size(moved / name / "a fact kept in clear.md"));
    }

    // A link at the vault's final name, even one to nothing, holds the name
    // and is left as it stands: the vault takes the next one.
    testing::TempDir out;
    // exists() follows links and reports false for this one, so the name has to be judged by the
    // entry itself.
    fs::create_symlink(out / "nowhere", out / name);
    auto result = run_vault(store, out.path());
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->destination, (out / (name + "-2")).string());
    EXPECT_TRUE(fs::is_symlink(out / name));
    EXPECT_FALSE(fs::exists(out / "nowhere"));
}

TEST(MarkdownVaultExport, ACrashWhileWritingLeavesATemporaryFolderTheNextStartRemoves) {
    MemoryStore store;
    store.remember("kept through a crash");
    const fs::path dest = store.dir / "out";
    // Looks like a leftover but carries no id this store recorded, so the clean-up must leave it
    // alone.
    fs::create_directories(dest / "tolvar-markdown-someone-else.tmp");
    // The export runs in a child that dies part way, and the parent lives on to look at the disk
    // and act as the next start.
    pid_t child = fork();
    if (child == 0) {
        ::setenv("TOLVAR_KILL_AT", "memory::markdown_export::after_write", 1);
        // The child opens a connection of its own, since a SQLite connection must not be carried
        // across a fork.
        auto conn = schema::open_with_key(store.path, std::nullopt);
        if (!conn) _exit(2);
        db::ChatDb db(std::move(*conn));
        auto out = export_markdown(db, inference::DataPaths::under(store.dir.path()), dest.string(), {});
        // _exit skips destructors and exit handlers, so the child does not tear down its copy of
        // the store, whose folder the parent still needs.
        _exit(out ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // 70 comes from the kill point; the child's own exits give 0, 1 or 2, so any of those means
    // the crash did not happen there.
    ASSERT_EQ(WEXITSTATUS(status), 70);
    // The entity id starts with the export's id, up to the first '|': for "abc|rest", instr gives
    // 4 and substr takes 3 characters.
    const std::string id = store.text("SELECT substr(entity_id, 1, instr(entity_id, '|') - 1) FROM interrupted_operation");
    const std::string temp = "tolvar-markdown-" + id + ".tmp";
    EXPECT_EQ(entries(dest), (std::vector<std::string>{temp, "tolvar-markdown-someone-else.tmp"}));
    EXPECT_TRUE(fs::exists(dest / temp / "README.md"));

    const auto paths = inference::DataPaths::under(store.dir.path());
    // The call is given neither the destination nor the id, so what it settles has to come from
    // the stored row.
    auto settled = store.call([&](db::Connection& conn) { return memory::resume_export(conn, paths); });
    ASSERT_TRUE(settled) << settled.error().message();
    ASSERT_EQ(settled->size(), 1u);
    EXPECT_EQ(json::dump((*settled)[0]), fmt::format(R"({{"kind":"discarded","export_id":"{}"}})", id));
    EXPECT_EQ(entries(dest), (std::vector<std::string>{"tolvar-markdown-someone-else.tmp"}));
    EXPECT_EQ(store.count("SELECT count(*) FROM interrupted_operation"), 0);
    // Settling is done once: with the row gone, a second start has nothing to report.
    auto second = store.call([&](db::Connection& conn) { return memory::resume_export(conn, paths); });
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->empty());
}

}  // namespace
}  // namespace tolvar::memory::markdown_export
