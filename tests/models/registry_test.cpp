// The installed-model registry over real folders: records, imports of one
// file and of split sets, installs, labels, capabilities and removal.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app_log.h"
#include "at_rest/at_rest.h"
#include "support/within_seconds.h"
#include "at_rest/protected_files.h"
#include "inference/verification.h"
#include "models/catalogue_pins.h"
#include "models/projector_verdict.h"
#include "models/registry.h"
#include "support/gguf_writer.h"
#include "support/hub_fixtures.h"
#include "support/planted.h"
#include "support/temp_dir.h"

namespace tolvar::models {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Gives the same answer for every path it is asked about, so a test can drive the free-space
// branches of an import without depending on the disk it runs on. An empty optional stands for
// free space that cannot be told, which an import treats like too little.
class FixedProbe : public SpaceProbe {
public:
    explicit FixedProbe(std::optional<std::uint64_t> free) : free_(free) {}
    std::optional<std::uint64_t> available_bytes(const fs::path&) override { return free_; }

private:
    std::optional<std::uint64_t> free_;
};

// The test framework builds a new fixture for each test, so every test has its own data folder,
// its own folder of files to pick from and its own registry. No test may rely on what another one
// installed.
struct RegistryTest : ::testing::Test {
    TempDir data;
    TempDir picks;
    // Declared after the data folder because members are built in that order and the registry
    // takes the folder's path. On the way out the registry goes first, while its folder still
    // exists.
    ModelRegistry registry{data.path()};
    // 2^40 bytes, or 1 TiB: far more than the few small files here plus the margin an import asks
    // for. An import given this probe is therefore not refused for space.
    FixedProbe plenty{std::uint64_t{1} << 40};

    // Writes a record and a model file of the recorded size, as an install would.
    void install_raw(const std::string& id, const std::string& record_text, std::uint64_t file_size) {
        // The files are written straight to their names and no install has run yet, so the folder
        // has to be made here.
        fs::create_directories(registry.dirs().active);
        testing::write_file(registry.dirs().active / (id + ".json"), record_text);
        // The bytes are plain 'x', with no GGUF header. Tests still read such a model as whole, so
        // reading an installed model compares the file with its record by size and does not parse
        // the file again.
        testing::write_file(registry.dirs().active / (id + ".gguf"), std::string(file_size, 'x'));
    }

    // Builds the record as text so a test can also write one that is not whole. The extra text
    // goes in unchanged after the "gguf" object, just before the closing brace, so it has to start
    // with a comma, as in ,"future":1. The digest is 64 times 'a' and matches no model file
    // written here; that is enough wherever only the size is compared.
    std::string record(const std::string& id, std::uint64_t size, const std::string& extra = "",
                       const std::string& source = "catalogue") {
        return R"({"id":")" + id + R"(","name":"Qwen3-8B-Q4_K_M","source":")" + source + R"(","sha256":")" + std::string(64, 'a') +
               R"(","size_bytes":)" + std::to_string(size) +
               R"(,"installed_at_secs":1,"gguf":{"architecture":"llama","context_length":1,"block_count":1,
               "embedding_length":1,"head_count":1,"head_count_kv":1,"key_length":1,"value_length":1})" + extra + "}";
    }
};

// A model a person keeps elsewhere, behind a link at its name (as a store
// from before this rule may hold one): the first read keeps the real file the
// link led to in the record, and from then on the model is that file, opened
// through no link. The link swapped for another leaves the model as it was;
// the real file swapped for a link makes it unusable, named; removing the
// model takes the link and leaves the person's file.
TEST_F(RegistryTest, AModelAtALinkIsKeptAsTheFileItLedTo) {
    TempDir elsewhere;
    // The model is first made at its own name and then moved away, so the file behind the link
    // holds exactly the 10 bytes that the record states.
    install_raw("kept", record("kept", 10), 10);
    const fs::path at = registry.dirs().active / "kept.gguf";
    const fs::path real = elsewhere / "real.gguf", other = elsewhere / "other.gguf";
    fs::rename(at, real);
    // The other file has the same size, 10 bytes, but different letters. A size check could not
    // tell the two apart, so the checks below rest on which path the registry uses.
    testing::write_file(other, std::string(10, 'o'));
    fs::create_symlink(real, at);

    // This read has to come before the link is changed: it is the one that resolves the link and
    // writes the result to the record. Were the link swapped first, the other file would be the
    // one kept.
    ASSERT_TRUE(registry.get("kept"));
    // The expected path is made canonical as well, since the temporary folder may itself lie
    // behind a link and the plain path would then differ from the resolved one.
    EXPECT_EQ(registry.model_path("kept"), fs::canonical(real));
    const auto kept = json::parse(testing::read_file(registry.dirs().active / "kept.json"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->value("file", std::string()), fs::canonical(real).string()) << "resolved once, kept";

    fs::remove(at);
    fs::create_symlink(other, at);
    EXPECT_EQ(registry.model_path("kept"), fs::canonical(real)) << "a link swapped in later is not followed";

    // The person's file is only moved aside, because the end of the test puts it back. The link
    // now at its name leads to a file of the right size, so the model is refused for being a link
    // and not for its length.
    fs::rename(real, elsewhere / "moved.gguf");
    fs::create_symlink(other, real);
    EXPECT_FALSE(registry.get("kept")) << "the kept file is now a link";
    const auto why = registry.why_unusable("kept");
    ASSERT_TRUE(why);
    EXPECT_EQ(why->reason, UnusableReason::file_changed);
    // The reason names real.gguf, the file kept in the record, and not kept.gguf, the name in the
    // models folder.
    EXPECT_NE(why->detail.find("real.gguf is missing or is no file"), std::string::npos) << why->detail;

    // A link to nothing, or to no file, is said so; the record keeps no name for it.
    for (const fs::path& to : {elsewhere / "nothing.gguf", fs::path("/dev/zero")}) {
        install_raw("dangling", record("dangling", 10), 10);
        // install_raw has just put a plain file here. It is taken away because a link cannot be
        // created at a name that is in use.
        fs::remove(registry.dirs().active / "dangling.gguf");
        fs::create_symlink(to, registry.dirs().active / "dangling.gguf");
        const auto none = registry.why_unusable("dangling");
        ASSERT_TRUE(none) << to;
        // The text looked for stops after "no", so one check fits both rounds: a link to nothing,
        // and a link to something that is no file.
        EXPECT_NE(none->detail.find("dangling.gguf is a link to no"), std::string::npos) << none->detail;
        EXPECT_EQ(testing::read_file(registry.dirs().active / "dangling.json").find("\"file\""), std::string::npos) << to;
    }

    // With the real file back at its kept path the model reads again, so being unusable is judged
    // from the files at each read and is not remembered. The removal below thus acts on a working
    // model.
    fs::remove(real);
    fs::rename(elsewhere / "moved.gguf", real);
    ASSERT_TRUE(registry.get("kept"));
    ASSERT_TRUE(registry.remove("kept"));
    // symlink_status looks at the name itself. A plain exists would follow a link, and would call
    // one that leads nowhere absent although it is still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
    EXPECT_EQ(testing::read_file(real), std::string(10, 'x')) << "the person's own file stays";
}

// The parts of a split model a person keeps elsewhere, behind links at
// their names: each part is kept as the file its link led to, resolved once
// at the first read, and from then on read there through no link, as a
// model of one file is.
TEST_F(RegistryTest, ASplitModelsPartsAtLinksAreKeptAsTheFilesTheyLedTo) {
    TempDir elsewhere;
    // The sizes 3 and 4 add up to the 7 passed to record below, as a split record must. The
    // digests "a" and "b" are placeholders, which reading a record accepts.
    const std::string parts = R"(,"parts":[{"filename":"m-00001-of-00002.gguf","sha256":"a","size_bytes":3},)"
                              R"({"filename":"m-00002-of-00002.gguf","sha256":"b","size_bytes":4}])";
    // The parts of a split model lie in a folder named after the id, while the record stays beside
    // that folder in the active folder.
    const fs::path folder = registry.dirs().active / "split";
    fs::create_directories(folder);
    testing::write_file(registry.dirs().active / "split.json", record("split", 7, parts));
    const fs::path first = elsewhere / "first.gguf", second = elsewhere / "second.gguf";
    testing::write_file(first, "abc");
    testing::write_file(second, "abcd");
    // Four bytes, like the second part, so swapping it in leaves every size right and only the
    // path shows which file is used.
    testing::write_file(elsewhere / "other.gguf", "wxyz");
    fs::create_symlink(first, folder / "m-00001-of-00002.gguf");
    fs::create_symlink(second, folder / "m-00002-of-00002.gguf");

    ASSERT_TRUE(registry.get("split"));
    EXPECT_EQ(registry.model_path("split"), fs::canonical(first));
    // The first part comes from model_path and the rest from further_parts, so a set of two gives
    // exactly one path here.
    EXPECT_EQ(registry.further_parts("split"), std::vector<fs::path>{fs::canonical(second)});
    const auto kept = json::parse(testing::read_file(registry.dirs().active / "split.json"));
    ASSERT_TRUE(kept);
    // For a split model the resolved path is kept in each part's own entry, not at the top of the
    // record as for a model of one file.
    EXPECT_EQ((*kept)["parts"][1].value("file", std::string()), fs::canonical(second).string()) << "resolved once, kept";

    fs::remove(folder / "m-00002-of-00002.gguf");
    fs::create_symlink(elsewhere / "other.gguf", folder / "m-00002-of-00002.gguf");
    EXPECT_EQ(registry.further_parts("split"), std::vector<fs::path>{fs::canonical(second)})
        << "a link swapped in later is not followed";

    // The kept file of part 2 is moved aside and a link to a file of the same size takes its
    // place, so only the look at the kept path itself can refuse the model.
    fs::rename(second, elsewhere / "moved.gguf");
    fs::create_symlink(elsewhere / "other.gguf", second);
    EXPECT_FALSE(registry.get("split")) << "the kept part is now a link";
    auto why = registry.why_unusable("split");
    ASSERT_TRUE(why);
    EXPECT_EQ(why->reason, UnusableReason::file_changed);
    // Here the reason names the part as the record lists it, not second.gguf, the file it was kept
    // as. For a model of one file the kept file's name is given instead.
    EXPECT_NE(why->detail.find("m-00002-of-00002.gguf is missing or is no file"), std::string::npos) << why->detail;

    // A part's link to nothing is said so, and the record keeps no name for it.
    testing::write_file(registry.dirs().active / "split.json", record("split", 7, parts));
    // Writing the record afresh has dropped the kept paths, so the links are looked at again. Part
    // 1 still leads to a real file; only part 2 leads to nothing.
    fs::remove(folder / "m-00002-of-00002.gguf");
    fs::create_symlink(elsewhere / "nothing.gguf", folder / "m-00002-of-00002.gguf");
    why = registry.why_unusable("split");
    ASSERT_TRUE(why);
    EXPECT_NE(why->detail.find("m-00002-of-00002.gguf is a link to nothing"), std::string::npos) << why->detail;
    // The closing quote matters: "file" in quotes does not match "filename", which the record does
    // hold. Part 1 would have resolved, yet no path is kept for it either: the paths are kept only
    // when the whole set resolves.
    EXPECT_EQ(testing::read_file(registry.dirs().active / "split.json").find("\"file\""), std::string::npos);

    // The model is unusable at this point and can be removed all the same. Part 1's link goes with
    // it, while the file that link led to stays.
    ASSERT_TRUE(registry.remove("split"));
    EXPECT_EQ(testing::read_file(first), "abc") << "the person's own files stay";
}

// Each model here differs from the whole record "good" in one respect, so a refusal can be put
// down to that one thing. A field the registry does not know, as in "extra", is no reason to
// refuse a record.
TEST_F(RegistryTest, ReadsOnlyWholeRecordsUnderSafeIds) {
    install_raw("good", record("good", 10), 10);
    EXPECT_TRUE(registry.get("good"));
    install_raw("short", record("short", 10), 9);
    EXPECT_FALSE(registry.get("short")) << "file one byte shorter";
    install_raw("other", record("good", 10), 10);
    EXPECT_FALSE(registry.get("other")) << "id differs from the file name";
    install_raw("extra", record("extra", 10, R"(,"future":1)"), 10);
    EXPECT_TRUE(registry.get("extra"));
    // Text after the closing brace spoils the whole record, even though the object before it is
    // complete. Trailing white space is different and is accepted, which the test on record length
    // relies on.
    install_raw("trailing", record("trailing", 10) + " x", 10);
    EXPECT_FALSE(registry.get("trailing"));
    install_raw("hubby", record("hubby", 10, "", "hub"), 10);
    // Both records hold the same name. For a hub model it is shown tidied, without the "Q4_K_M"
    // ending and with a space for the dash; for a catalogue model it is shown as recorded.
    EXPECT_EQ(registry.get("hubby")->name, "Qwen3 8B");
    EXPECT_EQ(registry.get("good")->name, "Qwen3-8B-Q4_K_M");
    // A name from the file is shown without what would reorder or break it.
    const std::string evil = record("evil", 10);
    install_raw("evil", evil.substr(0, evil.find("Qwen3")) + R"(evil\u202Eftp.exe\u0007\n<script>x</script>\u2028 )" +
                             evil.substr(evil.find("Qwen3") + std::string("Qwen3-8B-Q4_K_M").size()), 10);
    ASSERT_TRUE(registry.get("evil"));
    // The direction override, the bell, the line break, the line separator and the trailing space
    // are gone. The angle brackets stay: a name is cleaned of characters that upset a line of
    // text, not of markup.
    EXPECT_EQ(registry.get("evil")->name, "evilftp.exe<script>x</script>");
    // An id becomes a file name in the active folder, so one that is empty, starts with a dot, or
    // holds a slash or a space gives no model.
    for (const char* bad : {"", ".hidden", "a/b", "a b", "../good"}) EXPECT_FALSE(registry.get(bad)) << bad;

    // Neither file may add to the list: the first does not end in .json, and the second ends so
    // but holds no whole record.
    testing::write_file(registry.dirs().active / "good.json.tmp", record("good", 10));
    testing::write_file(registry.dirs().active / "junk.json", "{");
    std::vector<std::string> ids;
    for (const auto& m : registry.list()) ids.push_back(m.id);
    // The expected ids are in alphabetical order, though the models were installed in another, so
    // the list has to come back sorted.
    EXPECT_EQ(ids, (std::vector<std::string>{"evil", "extra", "good", "hubby"}));
    // A data folder that does not exist gives an empty list and no error, as on a first start.
    EXPECT_TRUE(ModelRegistry(data / "nothing-here").list().empty());
}

// A model whose record or file no longer gives a model is left out of the
// list, and the log says which and why, once however often it is listed.
TEST_F(RegistryTest, AModelLeftOutOfTheListIsNamedInTheLogWithItsReason) {
    TempDir logs;
    app_log::install(logs.path());
    struct Case {
        std::string id;
        std::function<void(const fs::path& record, const fs::path& model)> harm;
        std::string reason;
    };
    // The sparse record is stretched to 3 GiB (3,221,225,472 bytes) without writing them, and is
    // refused against a limit of 1,048,576. A record's size therefore has to be looked at before
    // its text is read into memory. The grown model has 11 bytes where its record says 10.
    const std::vector<Case> cases{
        {"sparse", [](const fs::path& record, const fs::path&) { fs::resize_file(record, 3ull << 30); },
         "its record is larger than the 1048576 bytes a record can hold"},
        {"damaged", [](const fs::path& record, const fs::path&) { testing::write_file(record, R"({"id":"damaged",)"); },
         "its record is damaged"},
        {"grown", [](const fs::path&, const fs::path& model) { fs::resize_file(model, 11); },
         "its file grown.gguf is 11 bytes, not the 10 recorded when it was brought in"},
    };
    for (const auto& c : cases) {
        install_raw(c.id, record(c.id, 10), 10);
        c.harm(registry.dirs().active / (c.id + ".json"), registry.dirs().active / (c.id + ".gguf"));
    }
    // A whole model beside the damaged ones shows that a bad record costs only its own model and
    // does not end the listing.
    install_raw("good", record("good", 10), 10);
    // Listing twice is the point of the loop: a line written at each listing would be counted
    // twice below, where exactly one is expected.
    for (int listing = 0; listing < 2; ++listing) {
        ASSERT_EQ(registry.list().size(), 1u);
        EXPECT_EQ(registry.list().front().id, "good");
    }
    auto lines = app_log::read_lines(logs.path());
    // Released before the first ASSERT that looks at the lines, so that a failure there does not
    // leave the log tied to a folder about to be deleted.
    app_log::release();
    ASSERT_TRUE(lines);
    for (const auto& c : cases) {
        const std::string said = "model " + c.id + " is left out of the list: " + c.reason;
        // Matched at the end of the line, so that whatever the log writes before a message does
        // not matter.
        EXPECT_EQ(std::ranges::count_if(*lines, [&](const std::string& line) { return line.ends_with(said); }), 1)
            << said;
    }
}

// What the list leaves out is still on the disk: each such model is named as
// present but unusable with its reason, and removed like any model, every
// file at its names with it.
TEST_F(RegistryTest, AModelTheListLeavesOutIsUnusableWithItsReasonAndCanBeRemoved) {
    using enum UnusableReason;
    // 2^20 is 1,048,576 bytes. A record of exactly this length is still read and one of 1,048,577
    // is not; the first two cases stand on either side of that edge.
    constexpr std::uint64_t bound = 1 << 20;
    // Whitespace keeps the record whole: only its length differs.
    auto padded = [&](const std::string& id, std::uint64_t length) {
        // The length asked for must be at least that of the record itself, since the subtraction
        // is unsigned and would wrap round to a huge count of spaces. Both uses ask for about a
        // megabyte, far above the few hundred bytes of a record.
        std::string text = record(id, 10);
        return text + std::string(length - text.size(), ' ');
    };
    // The record below gives a total of 3, which agrees with this part's 3 bytes, but the file
    // written for it is "abcd" with 4. The record is sound, so the reason is a changed file and
    // not a damaged record.
    const std::string parts = R"(,"parts":[{"filename":"p-00001-of-00001.gguf","sha256":"a","size_bytes":3}])";
    struct Case {
        std::string id;
        std::function<void(const fs::path& record, const fs::path& model)> harm;
        std::optional<UnusableReason> reason;  // none: the model reads whole
    };
    // Each id names both the case and the model's files. Every case starts as a whole model from
    // install_raw, and its function then changes one thing. The three reasons for one record
    // differ by what can be read: too long to read, read but not whole or not a file, and whole
    // but at odds with the model file.
    const std::vector<Case> cases{
        {"at-bound", [&](const fs::path& r, const fs::path&) { testing::write_file(r, padded("at-bound", bound)); }, std::nullopt},
        {"past-bound", [&](const fs::path& r, const fs::path&) { testing::write_file(r, padded("past-bound", bound + 1)); }, too_large},
        {"sparse", [](const fs::path& r, const fs::path&) { fs::resize_file(r, 3ull << 30); }, too_large},
        {"cut", [](const fs::path& r, const fs::path&) { testing::write_file(r, R"({"id":"cut",)"); }, damaged_record},
        {"other-id", [&](const fs::path& r, const fs::path&) { testing::write_file(r, record("someone", 10)); }, damaged_record},
        {"piped", [](const fs::path& r, const fs::path&) { fs::remove(r); testing::plant_fifo(r); }, damaged_record},
        {"grown", [](const fs::path&, const fs::path& m) { fs::resize_file(m, 11); }, file_changed},
        {"shrunk", [](const fs::path&, const fs::path& m) { fs::resize_file(m, 9); }, file_changed},
        {"taken", [](const fs::path&, const fs::path& m) { fs::remove(m); }, file_changed},
        {"split", [&](const fs::path& r, const fs::path& m) {
             fs::remove(m);
             testing::write_file(r, record("split", 3, parts));
             fs::create_directories(m.parent_path() / "split");
             testing::write_file(m.parent_path() / "split" / "p-00001-of-00001.gguf", "abcd");
         }, file_changed},
        // Catalogue rows pinned below: one whose digest is the pinned one, one whose is not.
        {"qwen3-0.6b", [](const fs::path&, const fs::path&) {}, std::nullopt},
        {"qwen2.5-0.5b-instruct", [](const fs::path&, const fs::path&) {}, not_catalogue_file},
    };
    // The pins have to be written and loaded before the models are listed, as the last two cases
    // are judged by them. record gives every model a digest of 64 times 'a': the row for
    // qwen3-0.6b pins that same digest, while the row for qwen2.5-0.5b-instruct pins 64 times 'b',
    // so only the second is refused.
    fs::create_directories(catalogue_pins::pins_path(data.path()).parent_path());
    testing::write_file(catalogue_pins::pins_path(data.path()),
                        R"({"version":1,"pins":[{"id":"qwen3-0.6b","revision":")" + std::string(40, 'e') +
                            R"(","sha256":")" + std::string(64, 'a') + R"(","size_bytes":10},)" +
                            R"({"id":"qwen2.5-0.5b-instruct","revision":")" + std::string(40, 'e') +
                            R"(","sha256":")" + std::string(64, 'b') + R"(","size_bytes":10}]})");
    catalogue_pins::load(data.path());
    // Stops the test here if the pins were not taken in. Otherwise the last case would just read
    // as whole and the failure below would not show why.
    ASSERT_TRUE(catalogue_pins::pinned_row("qwen2.5-0.5b-instruct")) << "the pins are read";
    for (const auto& c : cases) {
        install_raw(c.id, record(c.id, 10), 10);
        c.harm(registry.dirs().active / (c.id + ".json"), registry.dirs().active / (c.id + ".gguf"));
    }
    std::vector<std::string> listed;
    for (const auto& m : registry.list()) listed.push_back(m.id);
    EXPECT_EQ(listed, (std::vector<std::string>{"at-bound", "qwen3-0.6b"}));

    const auto unusable = registry.unusable();
    std::vector<std::pair<std::string, UnusableReason>> said, expected;
    for (const auto& u : unusable) said.emplace_back(u.id, u.reason);
    for (const auto& c : cases)
        if (c.reason) expected.emplace_back(c.id, *c.reason);
    // Only the expected side is sorted. The registry's own answer is compared as it came, so
    // unusable has to give its models in the order of their ids.
    std::ranges::sort(expected);
    EXPECT_EQ(said, expected);
    for (const auto& u : unusable) EXPECT_FALSE(u.detail.empty()) << u.id;
    // Compared as a whole object, so a field added to the JSON or renamed in it fails here as well
    // as one that is missing.
    EXPECT_EQ(to_json(unusable.front()), (json::Value{{"id", unusable.front().id}, {"reason", json_name(unusable.front().reason)},
                                                      {"detail", unusable.front().detail}}));

    for (const auto& [id, reason] : expected) {
        ASSERT_TRUE(registry.remove(id)) << id;
        // The three names cover both shapes of a model: the record, the single model file, and the
        // folder that holds the parts of a split one. A name is checked without following links,
        // so one left over would count too.
        for (const auto& left : {id + ".json", id + ".gguf", id})
            EXPECT_FALSE(fs::exists(fs::symlink_status(registry.dirs().active / left))) << left;
    }
    EXPECT_TRUE(registry.unusable().empty());
    ASSERT_EQ(registry.list().size(), 2u) << "the whole models are left alone";
    EXPECT_TRUE(fs::exists(registry.dirs().active / "at-bound.gguf"));
    EXPECT_TRUE(fs::exists(registry.dirs().active / "qwen3-0.6b.gguf"));
    // Removing works without a readable record as long as something lies at the model's names.
    // Once those are empty the same call fails with NotFound.
    EXPECT_EQ(registry.remove("cut").error().kind, ModelError::Kind::NotFound) << "nothing left at its names";
    EXPECT_TRUE(ModelRegistry(data / "nothing-here").unusable().empty());
}

// The files stay the same from the third write on, and then only the record changes, so each
// refusal after that comes from the record alone.
TEST_F(RegistryTest, SplitRecordsNeedEveryPartAtItsSize) {
    const std::string parts = R"(,"parts":[{"filename":"m-00001-of-00002.gguf","sha256":"a","size_bytes":3},
                                            {"filename":"m-00002-of-00002.gguf","sha256":"b","size_bytes":4}])";
    fs::create_directories(registry.dirs().active / "split");
    testing::write_file(registry.dirs().active / "split.json", record("split", 7, parts));
    testing::write_file(registry.dirs().active / "split" / "m-00001-of-00002.gguf", "abc");
    EXPECT_FALSE(registry.get("split")) << "part 2 missing";
    testing::write_file(registry.dirs().active / "split" / "m-00002-of-00002.gguf", "abcd");
    ASSERT_TRUE(registry.get("split"));
    // For a split model the path handed on is that of the first part inside the model's folder.
    EXPECT_EQ(*registry.model_path("split"), registry.dirs().active / "split" / "m-00001-of-00002.gguf");
    // Both parts are there at 3 and 4 bytes, which makes 7, while the record now claims 8 in all.
    testing::write_file(registry.dirs().active / "split.json", record("split", 8, parts));
    EXPECT_FALSE(registry.get("split")) << "sizes do not add up";
    // The one part has 3 bytes and the total is 3, so the sums agree and what is left to refuse is
    // a file name that climbs out of the model's folder.
    const std::string unsafe = R"(,"parts":[{"filename":"../x.gguf","sha256":"a","size_bytes":3}])";
    testing::write_file(registry.dirs().active / "split.json", record("split", 3, unsafe));
    EXPECT_FALSE(registry.get("split"));
}

// A name a person types is refused when it does not fit, whereas a name read from a record is
// cleaned and shown. The limit is inclusive: 80 characters pass and 81 do not.
TEST_F(RegistryTest, LabelsAreTrimmedAndBounded) {
    install_raw("m", record("m", 1), 1);
    EXPECT_TRUE(registry.set_label("m", std::string(80, 'a')));
    EXPECT_EQ(registry.get("m")->name, std::string(80, 'a'));
    for (const std::string& bad : {std::string(81, 'a'), std::string("two\nlines"), std::string("evil\u202Eexe"),
                                   std::string("line\u2028separator")}) {
        auto r = registry.set_label("m", bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "A name has 1 to 80 characters and no line breaks.");
    }
    // The spaces at both ends are taken off before the label is written, so the file holds just
    // the four letters.
    EXPECT_TRUE(registry.set_label("m", std::string("  Mine  ")));
    EXPECT_EQ(testing::read_file(registry.dirs().active / "m.label"), "Mine");
    // Only spaces trim down to nothing. That is accepted, not refused as too short: the label file
    // is left empty and the model goes back to the name in its record.
    EXPECT_TRUE(registry.set_label("m", std::string("   ")));
    EXPECT_EQ(testing::read_file(registry.dirs().active / "m.label"), "");
    EXPECT_EQ(registry.get("m")->name, "Qwen3-8B-Q4_K_M");
    EXPECT_EQ(registry.set_label("nope", std::nullopt).error().message(), "no such model");
}

TEST_F(RegistryTest, ImportingOneFileTwiceGivesOneRecord) {
    testing::model_gguf("llama", "Tiny Model").write(picks / "tiny-Q4_K_M.gguf");
    auto first = registry.import_local(picks / "tiny-Q4_K_M.gguf", plenty);
    ASSERT_TRUE(first) << first.error().message();
    const std::string digest = testing::sha256_hex(testing::read_file(picks / "tiny-Q4_K_M.gguf"));
    // The id is made from the content: "local-" and the first 12 hex digits of the file's SHA-256.
    // The same bytes therefore lead to the same id wherever they are picked from, which is how a
    // second import finds the first.
    EXPECT_EQ(first->id, "local-" + digest.substr(0, 12));
    EXPECT_EQ(first->sha256, digest);
    EXPECT_EQ(first->name, "Tiny Model");
    EXPECT_EQ(first->source, ModelSource::imported);
    // The second import answers with the record that is already there, its install time included,
    // and adds no second entry to the list.
    auto second = registry.import_local(picks / "tiny-Q4_K_M.gguf", plenty);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->installed_at_secs, first->installed_at_secs);
    EXPECT_EQ(registry.list().size(), 1u);
    EXPECT_TRUE(fs::exists(picks / "tiny-Q4_K_M.gguf")) << "the picked file stays";
    EXPECT_TRUE(fs::is_empty(registry.dirs().incoming)) << "no temporary copy is left";
    // An import also leaves a proof of its digest and the detected capabilities beside the model,
    // so both exist before anything asks for them.
    EXPECT_TRUE(fs::exists(registry.dirs().active / (first->id + ".gguf.verified")));
    EXPECT_TRUE(fs::exists(registry.dirs().active / (first->id + ".caps")));
}

// The models folders are the data folder's own: a link at models, incoming
// or active, wherever it leads, takes no copy of a picked model and no record,
// and a record a link leads to is not read back as an installed model.
TEST_F(RegistryTest, ALinkAtAModelsFolderTakesNoModelAndGivesNoRecord) {
    testing::model_gguf("llama", "Tiny Model").write(picks / "tiny-Q4_K_M.gguf");
    const fs::path models = data / "models";
    // The link is tried at each level in turn. The folder above it is a real one each time, so
    // that the link under test is the only one on the way.
    for (const fs::path& at : {models, registry.dirs().incoming, registry.dirs().active}) {
        SCOPED_TRACE(at.lexically_relative(data.path()).string());
        TempDir elsewhere;
        // remove_all takes a link away without following it, so the previous round's link goes and
        // the folder it led to is left alone.
        fs::remove_all(models);
        fs::create_directories(at.parent_path());
        fs::create_directory_symlink(elsewhere.path(), at);
        auto imported = registry.import_local(picks / "tiny-Q4_K_M.gguf", plenty);
        EXPECT_FALSE(imported);
        // Empty folders made behind the link are let pass; any other entry would be a copied model
        // or a record and fails the test.
        for (const auto& entry : fs::recursive_directory_iterator(elsewhere.path()))
            EXPECT_TRUE(entry.is_directory()) << entry.path() << " written through the link";
        EXPECT_TRUE(fs::is_symlink(at));
    }

    // The same import with real folders goes through, which shows that the refusals above came
    // from the links and not from the picked file.
    fs::remove_all(models);
    auto installed = registry.import_local(picks / "tiny-Q4_K_M.gguf", plenty);
    ASSERT_TRUE(installed) << installed.error().message();
    ASSERT_TRUE(registry.set_label(installed->id, std::string("Mine")));
    ASSERT_TRUE(registry.get(installed->id));
    TempDir elsewhere;
    // The folder is moved whole and a link is put in its place, so everything the registry wrote
    // can still be reached by path. Getting no model is then a refusal to follow the link, and the
    // last line confirms that the record still exists.
    fs::rename(registry.dirs().active, elsewhere / "active");
    fs::create_directory_symlink(elsewhere / "active", registry.dirs().active);
    EXPECT_FALSE(registry.get(installed->id)) << "its record is not read through the link";
    EXPECT_FALSE(registry.label(installed->id));
    EXPECT_TRUE(fs::exists(elsewhere / "active" / (installed->id + ".json")));
}

// An import's copy is known by the digest read through the descriptor that
// wrote it, and only the file looked at is moved into place: a link put at
// the copy's name once it is written (to an installed model's file or to one
// elsewhere), or between the move's look and the move, is neither hashed nor
// installed. Each swap is made while the import waits at that point.
TEST_F(RegistryTest, ALinkSwappedAtAnImportsCopyIsNeitherHashedNorInstalled) {
    testing::model_gguf("llama", "Installed Model").write(picks / "installed.gguf");
    auto installed = registry.import_local(picks / "installed.gguf", plenty);
    ASSERT_TRUE(installed) << installed.error().message();
    testing::model_gguf("llama", "Picked Model").write(picks / "picked.gguf");
    testing::model_gguf("llama", "Elsewhere Model").write(picks / "elsewhere.gguf");
    // A case pairs the point at which the import is held with the file the link will lead to. The
    // first point comes once the copy is written, the second between the look at the copy and its
    // move.
    struct Case {
        const char* point;
        fs::path target;
    };
    const Case cases[] = {
        {"models::import::copied", registry.dirs().model_path(installed->id)},
        {"models::import::copied", picks / "elsewhere.gguf"},
        {"models::move::checked", picks / "elsewhere.gguf"},
    };
    for (const auto& c : cases) {
        const std::string trace = std::string(c.point) + " -> " + c.target.filename().string();
        // Read before the import starts, so that the check at the end can show that the file
        // behind the link was neither moved nor written to.
        const std::string before = testing::read_file(c.target);
        TempDir gate;
        ::setenv("TOLVAR_GATE_AT", c.point, 1);
        ::setenv("TOLVAR_GATE_DIR", gate.path().c_str(), 1);
        bool swapped = false;
        // The import below runs on the test's own thread and stops at the gate, so the swap has to
        // come from a second one. The import says it is waiting by a file named after this
        // process, and goes on once a file named "go" appears.
        std::thread swapper([&] {
            const fs::path entered = gate / fmt::format("entered-{}", ::getpid());
            // Waiting ends after 30 seconds. If the import never reaches the gate the thread
            // returns without a swap, and the ASSERT after the join says so in place of a hang.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!fs::exists(entered) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!fs::exists(entered)) return;
            for (const auto& entry : fs::directory_iterator(registry.dirs().incoming))
                if (entry.path().extension() == ".part") {
                    // Renaming leaves the copy itself untouched, so a descriptor the import holds
                    // still leads to the bytes it wrote, while the name now leads elsewhere. That
                    // is the difference the test is about.
                    fs::rename(entry.path(), picks / "kept.part");
                    fs::create_symlink(c.target, entry.path());
                    swapped = true;
                }
            // Written last, since the import may go on the moment it appears; any earlier and the
            // swap could come too late.
            testing::write_file(gate / "go", "");
        });
        auto imported = registry.import_local(picks / "picked.gguf", plenty);
        // Joined before anything is asserted: leaving the scope with the thread still running
        // would end the whole program. The join also makes it sound to read swapped here, which is
        // a plain bool set on the other thread.
        swapper.join();
        ::unsetenv("TOLVAR_GATE_AT");
        ::unsetenv("TOLVAR_GATE_DIR");
        ASSERT_TRUE(swapped) << trace << ": the import was never held with its copy";
        EXPECT_FALSE(imported) << trace << ": " << (imported ? imported->name : "");
        // Looks at the entries without following them, because a link that had been moved into
        // place would otherwise look like an ordinary model file.
        for (const auto& entry : fs::directory_iterator(registry.dirs().active))
            EXPECT_FALSE(fs::is_symlink(entry.symlink_status())) << trace << ": " << entry.path() << " installed";
        // The one model is the one installed before the loop, so a refused import adds no record.
        EXPECT_EQ(registry.list().size(), 1u) << trace;
        EXPECT_EQ(testing::read_file(c.target), before) << trace;
        EXPECT_TRUE(fs::is_empty(registry.dirs().incoming)) << trace << ": the link at the copy's name is taken away";
        fs::remove(picks / "kept.part");
    }
    // With the gate gone the same file is imported normally, and its digest is that of the picked
    // file.
    auto picked = registry.import_local(picks / "picked.gguf", plenty);
    ASSERT_TRUE(picked) << picked.error().message();
    EXPECT_EQ(picked->sha256, testing::sha256_hex(testing::read_file(picks / "picked.gguf")));
}

TEST_F(RegistryTest, ImportRefusesBeforeCopying) {
    testing::write_file(picks / "notes.gguf", "hello there");
    auto not_gguf = registry.import_local(picks / "notes.gguf", plenty);
    EXPECT_EQ(not_gguf.error().message(), "not a usable GGUF file: not a GGUF file");

    // Hostile headers never reach a copy, let alone the engine.
    namespace b = testing::gguf_bytes;
    // All 64 bits set, which is the 18446744073709551615 in the message. A count like this has to
    // be held against the size of the file before it is used to reserve memory or to loop.
    testing::model_gguf().tensor_count(~0ull).write(picks / "claims.gguf");
    auto claims = registry.import_local(picks / "claims.gguf", plenty);
    ASSERT_FALSE(claims);
    EXPECT_EQ(claims.error().kind, ModelError::Kind::NotGguf);
    EXPECT_EQ(claims.error().message(), "not a usable GGUF file: tensor count 18446744073709551615 is more than the file can hold");
    // The tensor described below needs 16 bytes of data, so the two rounds stand on either side of
    // that edge: 16 is a whole tensor and 15 is one byte short.
    for (const std::size_t data : {16, 15}) {
        auto w = testing::model_gguf().tensor_count(1);
        // One tensor entry in GGUF's layout: the name "w", one dimension, 4 elements, type 0
        // (32-bit floats) and offset 0. Four floats of 4 bytes give the 16 bytes of data.
        const std::string record = b::str("w") + b::u32(1) + b::u64(4) + b::u32(0) + b::u64(0);
        const std::size_t end = w.bytes().size() + record.size();
        // Tensor data starts at a multiple of 32, so the header is filled up to one. A header
        // ending at 100 leaves 100 % 32 = 4 and gets 28 bytes, up to 128. The outer % 32 makes the
        // filling 0, not 32, when the header already ends on a multiple.
        w.tail(record + std::string((32 - end % 32) % 32, '\0') + std::string(data, 'd')).write(picks / "short.gguf");
        auto r = registry.import_local(picks / "short.gguf", plenty);
        if (data == 16) {
            EXPECT_TRUE(r) << "a whole tensor imports";
            if (r) {
                ASSERT_TRUE(registry.remove(r->id));
            }
        } else {
            ASSERT_FALSE(r) << "one byte short";
            EXPECT_EQ(r.error().message(), "not a usable GGUF file: tensor 0: its data ends past the end of the file");
        }
    }

    testing::model_gguf().write(picks / "m.gguf");
    // Free space that cannot be told is refused with the same message as too little. The need
    // named there is the file's size plus 536,870,912 bytes, which is 512 MiB.
    FixedProbe unknown{std::nullopt};
    const auto size = fs::file_size(picks / "m.gguf");
    EXPECT_EQ(registry.import_local(picks / "m.gguf", unknown).error().message(),
              "not enough free disk space (need " + std::to_string(size + 536'870'912) + " bytes)");
    FixedProbe little{100};
    EXPECT_EQ(registry.import_local(picks / "m.gguf", little).error().kind, ModelError::Kind::NoSpace);
    EXPECT_TRUE(fs::is_empty(registry.dirs().incoming));
    // The margin on top of the file grows with it but has a floor: 10 GiB asks for 1 GiB more,
    // while 1 GiB asks for 512 MiB more.
    EXPECT_EQ(registry::space_needed(10ull << 30), 11ull << 30);
    EXPECT_EQ(registry::space_needed(1ull << 30), (1ull << 30) + (512ull << 20));
    // Adding a margin here would pass the largest 64-bit value and wrap round to a small number,
    // which almost any disk could meet. The sum stops at the maximum instead.
    EXPECT_EQ(registry::space_needed(UINT64_MAX - 1), UINT64_MAX);
}

// Files the engine could never load are refused at import with the reason,
// and nothing of them is installed.
TEST_F(RegistryTest, FilesThatCannotLoadAreRefusedAtImport) {
    namespace b = testing::gguf_bytes;
    // The same tensor entry as a sound one would have, but with a name of 64 characters. The 64
    // zero bytes added behind it cover the filling of at most 31 bytes and the 16 bytes of data,
    // so the name is the only thing wrong.
    const std::string named_tensor = b::str(std::string(64, 'w')) + b::u32(1) + b::u64(4) + b::u32(0) + b::u64(0);
    struct Case { const char* name; testing::GgufWriter file; std::string reason; };
    // Each file breaks one rule and is otherwise a usable model. In the nested entry, type 9 is
    // GGUF's array type: an array whose one element is again an array, of type 4 and length 0. The
    // number 8 in its message depends on how many entries the writer puts before it.
    const std::vector<Case> cases = {
        {"no tensors", testing::model_gguf().tensor_count(0),
         "it holds no tensors, so there is no model to load"},
        {"an array of arrays", testing::model_gguf().raw_entry("nested", 9, b::u32(9) + b::u64(1) + b::u32(4) + b::u64(0)),
         "failed to read entry 8 (nested): it holds an array of arrays, which the engine cannot read"},
        {"an architecture named as a path", testing::model_gguf("../../../../etc"),
         "general.architecture is not the name of a model architecture"},
        {"an architecture in capitals", testing::model_gguf("LLAMA"), "general.architecture is not the name of a model architecture"},
        {"a name of a megabyte", testing::model_gguf("llama", std::string(1'000'000, 'n')), "general.name is longer than 256 bytes"},
        {"a tensor name of 64 bytes", testing::model_gguf().tensor_count(1).tail(named_tensor + std::string(64, '\0')),
         "tensor 0: its name is not readable"},
    };
    for (const auto& c : cases) {
        c.file.write(picks / "bad.gguf");
        auto r = registry.import_local(picks / "bad.gguf", plenty);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, ModelError::Kind::NotGguf) << c.name;
        EXPECT_EQ(r.error().message(), "not a usable GGUF file: " + c.reason) << c.name;
    }
    EXPECT_TRUE(registry.list().empty());

    // A split set may keep its header alone in the first part, not in every part.
    auto header_only = [](int index) {
        // Part numbers inside the file count from 0, while those in the file names count from 1.
        return testing::model_gguf().tensor_count(0).u32("split.no", static_cast<std::uint32_t>(index));
    };
    header_only(0).write(picks / "hdr-00001-of-00002.gguf");
    header_only(1).write(picks / "hdr-00002-of-00002.gguf");
    // Neither part holds a tensor, so the set as a whole has nothing to load and is refused like a
    // single empty file.
    EXPECT_EQ(registry.import_local(picks / "hdr-00001-of-00002.gguf", plenty).error().message(),
              "not a usable GGUF file: it holds no tensors, so there is no model to load");
    // Only the second part is replaced, now with the writer's own tensors. The first is still a
    // header alone, and the set imports, so tensors are asked of the set and not of each part.
    testing::model_gguf().u32("split.no", 1).write(picks / "hdr-00002-of-00002.gguf");
    EXPECT_TRUE(registry.import_local(picks / "hdr-00001-of-00002.gguf", plenty));
}

// Search models (embedding and reranking) are refused before anything is
// copied; a decoder without pooling, or with pooling "none", is a chat model.
TEST_F(RegistryTest, SearchModelsAreRefusedAtImport) {
    struct Case { const char* arch; std::optional<std::uint32_t> pooling; bool chat; };
    // The bert family is refused by its architecture alone, as the row without a pooling entry
    // shows. For other architectures the pooling entry decides: qwen3 is refused with 3 or 4,
    // while llama passes with 0, the value for no pooling, or with no entry.
    const Case cases[] = {
        {"bert", 2, false},        {"nomic-bert", 1, false}, {"jina-bert-v2", std::nullopt, false},
        {"qwen3", 3, false},       {"qwen3", 4, false},      {"llama", 0, true},
        {"llama", std::nullopt, true},
    };
    for (const auto& c : cases) {
        const std::string label = std::string(c.arch) + " pooling " + (c.pooling ? std::to_string(*c.pooling) : "none");
        auto file = testing::model_gguf(c.arch, "Pick");
        // The key starts with the architecture's name, so it has to be built for each case.
        // Without a value it is left out altogether, which differs from writing 0.
        if (c.pooling) file.u32(std::string(c.arch) + ".pooling_type", *c.pooling);
        file.write(picks / "pick.gguf");
        auto r = registry.import_local(picks / "pick.gguf", plenty);
        EXPECT_EQ(bool(r), c.chat) << label;
        // The error is read only when there is one. Should a search model be let in, the line
        // above reports it and this block is skipped.
        if (!c.chat && !r) {
            EXPECT_EQ(r.error().kind, ModelError::Kind::Invalid) << label;
            EXPECT_EQ(r.error().message(), "this is an embedding model for search, not a chat model") << label;
        }
        // The accepted models are removed again, so the empty list after the loop speaks for the
        // refused ones.
        if (r) {
            ASSERT_TRUE(registry.remove(r->id)) << label;
        }
    }
    EXPECT_TRUE(registry.list().empty());
    EXPECT_TRUE(fs::is_empty(registry.dirs().incoming)) << "nothing was copied";

    // A split set says what it is in its parts' headers.
    auto part = testing::model_gguf("bert", "Pick").u32("bert.pooling_type", 1);
    part.write(picks / "emb-00001-of-00002.gguf");
    part.write(picks / "emb-00002-of-00002.gguf");
    // Picked by its second part, the set is judged the same as by its first.
    EXPECT_EQ(registry.import_local(picks / "emb-00002-of-00002.gguf", plenty).error().message(),
              "this is an embedding model for search, not a chat model");
    EXPECT_TRUE(registry.list().empty());
}

// A projector is a GGUF file too: alone or picked with its model it is named
// for what it is, and nothing is copied.
TEST_F(RegistryTest, AProjectorIsRefusedAtImportForWhatItIs) {
    testing::model_gguf("clip", "Projector").write(picks / "m.mmproj.gguf");
    testing::model_gguf("llama", "M").write(picks / "m.gguf");
    const std::string said = "this is a picture part that comes with a model's download, not a chat model";
    EXPECT_EQ(registry.import_local(picks / "m.mmproj.gguf", plenty).error().message(), said);
    // The projector would also not fit with the other file as one split set, but it is named for
    // what it is first, which tells a person more.
    EXPECT_EQ(registry.import_local_set({picks / "m.gguf", picks / "m.mmproj.gguf"}, plenty).error().message(), said);
    EXPECT_TRUE(registry.list().empty());
    // The folder may not exist when nothing got as far as a copy, and is_empty throws for a path
    // that is not there, so existence is asked first.
    EXPECT_FALSE(fs::exists(registry.dirs().incoming) && !fs::is_empty(registry.dirs().incoming));
}

TEST_F(RegistryTest, SplitSetsImportWholeOrNamesTheMissingParts) {
    // Part 2 is left out on purpose. The names state the total, so the registry can tell from any
    // one part how many there should be and which are absent.
    for (int i : {1, 3}) {
        testing::model_gguf("llama", "Set").write(picks / ("big-Q4-0000" + std::to_string(i) + "-of-00003.gguf"));
    }
    auto missing = registry.import_local(picks / "big-Q4-00001-of-00003.gguf", plenty);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "this split model has 3 parts and 1 are missing: part 2");
    EXPECT_FALSE(fs::exists(registry.dirs().incoming) && !fs::is_empty(registry.dirs().incoming));

    testing::model_gguf("llama", "Set", "", 5).write(picks / "big-Q4-00002-of-00003.gguf");
    // Picking the third part brings in the whole set. The parts are still recorded in the order of
    // their numbers, and the set's digest is that of part 1, whichever part was picked.
    auto whole = registry.import_local(picks / "big-Q4-00003-of-00003.gguf", plenty);
    ASSERT_TRUE(whole) << whole.error().message();
    ASSERT_EQ(whole->parts.size(), 3u);
    EXPECT_EQ(whole->parts[0].filename, "big-Q4-00001-of-00003.gguf");
    EXPECT_EQ(whole->parts[2].filename, "big-Q4-00003-of-00003.gguf");
    EXPECT_EQ(whole->sha256, testing::sha256_hex(testing::read_file(picks / "big-Q4-00001-of-00003.gguf")));
    EXPECT_TRUE(registry.get(whole->id));

    testing::model_gguf().write(picks / "other-00002-of-00002.gguf");
    // The files come from two different sets, one part of three and one of two. That has its own
    // error kind, so it is not mixed up with a set that lacks parts.
    EXPECT_EQ(registry.import_local_set({picks / "big-Q4-00001-of-00003.gguf", picks / "other-00002-of-00002.gguf"}, plenty)
                  .error().kind, ModelError::Kind::NotOneSet);
    EXPECT_EQ(registry.import_local_set({picks / "notes.gguf"}, plenty).error().message(), "these files are not one split model");
}

TEST_F(RegistryTest, InstallPartsRefusesUnsafeNamesBeforeMovingAnything) {
    testing::write_file(picks / "a.gguf", "GGUF");
    // The good name comes first and the bad one second. Were each name checked just before its own
    // file is moved, a.gguf would already be gone from the picks folder by the time the second is
    // refused.
    std::vector<VerifiedPart> parts = {{"a.gguf", std::string(64, 'a'), picks / "a.gguf"},
                                       {"../escape.gguf", std::string(64, 'b'), picks / "a.gguf"}};
    EXPECT_FALSE(registry.install_parts("set", "Set", ModelSource::hub, parts, GgufInfo{}));
    EXPECT_TRUE(fs::exists(picks / "a.gguf"));
    EXPECT_FALSE(fs::exists(registry.dirs().active / "set"));
}

// The store's at-rest key, which seals the verdicts the store believes.
struct StoreKeyHeld {
    // The key is 64 copies of one character, so another fill gives the key of another store. It is
    // held by the process, not by this object.
    explicit StoreKeyHeld(char fill = 'c') { at_rest::remember_key(std::string(64, fill)); }
    // Forgets the key also when an ASSERT leaves the test early, so no later test runs with a key
    // it did not ask for.
    ~StoreKeyHeld() { at_rest::remember_key(std::nullopt); }
};

TEST_F(RegistryTest, CapabilitiesAreCachedAndFollowTheProjector) {
    StoreKeyHeld key;
    // The "<think>" text in the model file is what makes the cached answer below say that the
    // model reasons.
    testing::model_gguf("llama", "M", "<think>").write(picks / "m.gguf");
    auto model = registry.install_file("cat-model", "M", ModelSource::catalogue, picks / "m.gguf", std::string(64, 'c'),
                                       read_gguf_info(picks / "m.gguf").value());
    ASSERT_TRUE(model);
    const fs::path caps = registry.dirs().active / "cat-model.caps";
    // The cache is already there right after the install, before capabilities has been called
    // once.
    EXPECT_EQ(testing::read_file(caps), R"({"vision":false,"reasoning":true,"thinkingSwitch":false,"tools":false})");
    // The projector arrives after the cache was written, which still says the model does not see.
    // The next call has to notice the file, answer anew and write the cache again.
    testing::model_gguf("clip").write(registry.dirs().mmproj_path("cat-model"));
    EXPECT_TRUE(registry.capabilities("cat-model")->vision);
    EXPECT_TRUE(testing::read_file(caps).find(R"("vision":true)") != std::string::npos) << "rewritten";
    testing::write_file(caps, "{broken");
    EXPECT_TRUE(registry.capabilities("cat-model")->reasoning) << "a damaged cache is detected afresh";
    EXPECT_EQ(*registry.mmproj_path("cat-model"), registry.dirs().mmproj_path("cat-model"));

    // A projector the engine refused is none: the model reads as not seeing,
    // until the file is replaced by another one.
    const auto projector = registry.dirs().mmproj_path("cat-model");
    projector_verdict::write(registry.dirs().root, projector, {false, "it ended the picture reader"});
    EXPECT_FALSE(registry.mmproj_path("cat-model"));
    EXPECT_FALSE(registry.capabilities("cat-model")->vision);
    EXPECT_EQ(projector_verdict::read(registry.dirs().root, projector)->reason, "it ended the picture reader");
    // What the model's row says, and why.
    EXPECT_EQ(registry.projector_refusal("cat-model"), "it ended the picture reader");
    EXPECT_FALSE(registry.projector_refusal("no-such-model"));
    // Other bytes at the same name put an end to the verdict, so the refusal does not carry over
    // and the model sees again without anything being cleared by hand.
    testing::model_gguf("clip", "Another projector").write(projector);
    EXPECT_FALSE(projector_verdict::read(registry.dirs().root, projector)) << "a verdict on another file";
    EXPECT_FALSE(registry.projector_refusal("cat-model")) << "another file is tried afresh";
    EXPECT_TRUE(registry.capabilities("cat-model")->vision);
    projector_verdict::write(registry.dirs().root, projector, {true, ""});
    EXPECT_FALSE(registry.projector_refusal("cat-model"));
    EXPECT_TRUE(registry.mmproj_path("cat-model"));
    EXPECT_TRUE(projector_verdict::read(registry.dirs().root, projector)->sees);

    // A cached "sees" never outlives its projector: gone, or something that
    // is not a file at its name, and the model reads as blind at once.
    EXPECT_TRUE(registry.capabilities("cat-model")->vision);
    fs::remove(projector);
    EXPECT_FALSE(registry.capabilities("cat-model")->vision) << "the projector is gone";
    // Opening a FIFO for reading normally waits until someone writes to it, so code that opens
    // before checking what is there would hang at this point.
    testing::plant_fifo(projector);
    // Then read in this process: a blocking open ends the test here, in seconds.
    const testing::HeldTo held(20, "reading a FIFO at the projector's name");
    EXPECT_TRUE(testing::finishes_within(5, [&] { return !registry.capabilities("cat-model")->vision; }))
        << "a FIFO at the projector's name";
    EXPECT_EQ(registry.projector_not_a_file("cat-model"), NotRegularKind::fifo) << "what the model's row names";
    fs::remove(projector);
    fs::create_directory(projector);
    EXPECT_EQ(registry.projector_not_a_file("cat-model"), NotRegularKind::folder);
    EXPECT_FALSE(registry.capabilities("cat-model")->vision);
    // A link at the name is named as a link, whatever it leads to, and never loaded.
    fs::remove(projector);
    const auto real = registry.dirs().root / "elsewhere.gguf";
    testing::model_gguf("clip").write(real);
    // The first link leads to a sound projector and the second to a device that never ends. Both
    // get the same answer, so what stands at the name decides and not what lies behind it.
    for (const fs::path& to : {real, fs::path("/dev/zero")}) {
        fs::create_symlink(to, projector);
        EXPECT_EQ(registry.projector_not_a_file("cat-model"), NotRegularKind::link) << to;
        EXPECT_FALSE(registry.mmproj_path("cat-model")) << to;
        EXPECT_FALSE(registry.capabilities("cat-model")->vision) << to;
        fs::remove(projector);
    }
    EXPECT_FALSE(registry.projector_not_a_file("cat-model")) << "none at all is not skipped";
    testing::model_gguf("clip").write(projector);
    EXPECT_FALSE(registry.projector_not_a_file("cat-model"));
    EXPECT_TRUE(registry.capabilities("cat-model")->vision) << "a projector back at its name";
    fs::remove(projector);
    // A cache written by hand that says the model sees, with no projector beside it. The answer
    // must come from the projector's absence and not from the cache.
    testing::write_file(registry.dirs().active / "cat-model.caps", R"({"vision":true,"reasoning":true,"thinkingSwitch":false,"tools":false})");
    EXPECT_FALSE(registry.capabilities("cat-model")->vision) << "a cache written while the projector was there";
    ASSERT_TRUE(registry.remove("cat-model"));
    EXPECT_FALSE(fs::exists(projector_verdict::path_for(projector))) << "the verdict goes with the model";
}

// A verdict stands for the bytes it was given on, sealed by this store: the
// same file with its times kept but its bytes changed, a verdict written by
// hand, one copied from another projector or sealed by another store's key
// is none, and the projector is tried again.
TEST_F(RegistryTest, AProjectorVerdictIsBelievedOnlyForTheSameBytesAndFromThisStore) {
    StoreKeyHeld key;
    const fs::path projector = picks / "p.mmproj.gguf";
    const fs::path other = picks / "other.mmproj.gguf";
    testing::model_gguf("clip", "Sound projector").write(projector);
    testing::model_gguf("clip", "Other projector").write(other);
    const auto verdict_text = [](const fs::path& p) { return testing::read_file(projector_verdict::path_for(p)); };

    // The same size, one byte changed in place, the modification time put back (`touch -r`).
    const auto replaced_in_place = [&] {
        // The time is read before the change and put back after it, so size and time are both as
        // they were and only the bytes can give the change away.
        const auto when = fs::last_write_time(projector);
        std::string bytes = testing::read_file(projector);
        // Flips the lowest bit of the last byte, so the content differs and the length does not.
        bytes[bytes.size() - 1] ^= 0x01;
        // Opened for reading and writing at once, an existing file is not cut to nothing first;
        // its bytes are overwritten where they are.
        std::ofstream(projector, std::ios::binary | std::ios::in | std::ios::out).write(bytes.data(), bytes.size());
        fs::last_write_time(projector, when);
    };
    const auto plain_by_hand = [&] {
        // The size and time are the projector's true ones, so this verdict is right in every
        // detail and lacks only the seal. The doubled braces are how fmt writes a single one.
        const auto size = fs::file_size(projector);
        const auto mtime = fs::last_write_time(projector).time_since_epoch().count();
        testing::write_file(projector_verdict::path_for(projector),
                            fmt::format(R"({{"size":{},"mtime":{},"sees":true}})", size, mtime));
    };
    const auto copied_from_another = [&] {
        // This one is sealed with the right key, so it is refused because it was given on another
        // projector.
        projector_verdict::write(picks.path(), other, {true, ""});
        testing::write_file(projector_verdict::path_for(projector), verdict_text(other));
    };
    const auto sealed_by_another_store = [&] {
        // The verdict is written for the right projector but under the key of 64 times 'd'. The
        // key put back afterwards has to be the one StoreKeyHeld started with, 64 times 'c', or
        // the following cases would fail for the wrong reason.
        at_rest::remember_key(std::string(64, 'd'));
        projector_verdict::write(picks.path(), projector, {true, ""});
        at_rest::remember_key(std::string(64, 'c'));
    };
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"replaced in place with its time kept", replaced_in_place},
        {"a plain verdict written by hand", plain_by_hand},
        {"a verdict copied from another projector", copied_from_another},
        {"a verdict sealed by another store", sealed_by_another_store},
    };
    for (const auto& [name, spoil] : cases) {
        // Each case starts from a verdict that is believed, for the bytes as the previous case
        // left them. That way the refusal after spoil is due to what spoil did.
        projector_verdict::write(picks.path(), projector, {true, ""});
        ASSERT_TRUE(projector_verdict::read(picks.path(), projector)) << name;
        EXPECT_EQ(verdict_text(projector).find("sees"), std::string::npos) << "sealed, not plain";
        spoil();
        EXPECT_FALSE(projector_verdict::read(picks.path(), projector)) << name;
        // Tried again, the engine's new word is kept for the new bytes.
        projector_verdict::write(picks.path(), projector, {false, "it ended the engine"});
        EXPECT_TRUE(projector_verdict::refused(picks.path(), projector)) << name;
    }

    // Without the store's key nothing is kept, and nothing read.
    at_rest::remember_key(std::nullopt);
    // A sealed verdict still lies at its path here; without the key it cannot be believed. The
    // file is then removed so that the next check can show that writing without a key makes none.
    EXPECT_FALSE(projector_verdict::read(picks.path(), projector));
    fs::remove(projector_verdict::path_for(projector));
    projector_verdict::write(picks.path(), projector, {true, ""});
    EXPECT_FALSE(fs::exists(projector_verdict::path_for(projector)));
}

// A verdict path that holds no small regular file (a FIFO, a folder, a link to
// a device, a sparse file of gigabytes) is no verdict, read at once: each is
// read in a child, which must answer within seconds and without growing.
TEST_F(RegistryTest, AVerdictThatIsNoSmallFileIsNoVerdictAndNeverWaitedOn) {
    StoreKeyHeld key;
    const fs::path projector = picks / "p.mmproj.gguf";
    testing::model_gguf("clip", "Sound projector").write(projector);
    const fs::path verdict = projector_verdict::path_for(projector);
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"a FIFO", [&] { testing::plant_fifo(verdict); }},
        {"a folder", [&] { testing::plant_folder(verdict); }},
        {"a link to /dev/zero", [&] { testing::plant_device_link(verdict); }},
        {"a sparse file of 3 GB", [&] { std::ofstream(verdict, std::ios::binary); fs::resize_file(verdict, 3ull << 30); }},
    };
    for (const auto& [name, make] : cases) {
        // remove_all is needed because an earlier case may have left a folder, and it takes a link
        // away without touching the device behind it.
        fs::remove_all(verdict);
        make();
        EXPECT_TRUE(testing::finishes_within(5, [&] { return !projector_verdict::read(picks.path(), projector); })) << name;
    }
    fs::remove_all(verdict);
}

// The projector and its verdict are read in the models folder and nowhere a
// link leads: the verdict this store would believe, reached through a link at
// its name, at the projector's or at the folder's, is none, and the verdict
// written next is kept in the models folder, not where the link leads.
TEST_F(RegistryTest, AVerdictIsNeverReadOrWrittenThroughALink) {
    StoreKeyHeld key;
    TempDir elsewhere;
    const fs::path active = registry.dirs().active;
    const fs::path projector = active / "p.mmproj.gguf";
    const fs::path there = elsewhere / "p.mmproj.gguf";
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"a link at the verdict's name",
         [&] {
             // The projector is a real copy with the same bytes, and only its verdict is reached
             // through a link. Followed, that verdict would fit the bytes, so refusing it rests on
             // the link.
             fs::copy_file(there, projector);
             fs::create_symlink(projector_verdict::path_for(there), projector_verdict::path_for(projector));
         }},
        {"a link at the projector's name",
         [&] {
             // The other way round: the verdict is a real file in the models folder and the
             // projector is the link.
             fs::create_symlink(there, projector);
             fs::copy_file(projector_verdict::path_for(there), projector_verdict::path_for(projector));
         }},
        {"a link at the models folder",
         [&] {
             // Both names are ordinary files behind the link; the folder on the way to them is
             // what leads elsewhere.
             fs::remove_all(active);
             fs::create_directory_symlink(elsewhere.path(), active);
         }},
    };
    for (const auto& [name, link] : cases) {
        // After the last kind of case this path is a link. Removing it leaves the folder behind it
        // alone, and a real folder takes its place for the next round.
        fs::remove_all(active);
        fs::create_directories(active);
        testing::model_gguf("clip", "Sound projector").write(there);
        projector_verdict::write(elsewhere.path(), there, {false, "refused elsewhere"});
        // Read at its own place, the verdict is believed. This makes sure that the refusal below
        // comes from the link and not from a bad verdict.
        ASSERT_TRUE(projector_verdict::refused(elsewhere.path(), there)) << name;
        const std::string kept = testing::read_file(projector_verdict::path_for(there));
        link();
        EXPECT_FALSE(projector_verdict::read(registry.dirs().root, projector)) << name;
        // This write may keep a new verdict in the models folder or nothing at all. What it must
        // not do is change the one behind the link, which is compared byte for byte next.
        projector_verdict::write(registry.dirs().root, projector, {true, ""});
        EXPECT_EQ(testing::read_file(projector_verdict::path_for(there)), kept) << name << ": left where the link leads";
        EXPECT_FALSE(projector_verdict::refused(registry.dirs().root, projector)) << name;
    }
    fs::remove_all(active);
}

// A projector is the file at its name in the models folder: one linked in
// from elsewhere gives the model no pictures and is never handed on.
TEST_F(RegistryTest, AProjectorLinkedInFromElsewhereIsNone) {
    StoreKeyHeld key;
    testing::model_gguf("llama", "M").write(picks / "m.gguf");
    ASSERT_TRUE(registry.install_file("cat-model", "M", ModelSource::catalogue, picks / "m.gguf", std::string(64, 'c'),
                                      read_gguf_info(picks / "m.gguf").value()));
    testing::model_gguf("clip").write(picks / "outside.mmproj.gguf");
    fs::create_symlink(picks / "outside.mmproj.gguf", registry.dirs().mmproj_path("cat-model"));
    EXPECT_FALSE(registry.mmproj_path("cat-model"));
    EXPECT_FALSE(registry.capabilities("cat-model")->vision);
    // The link gives way to a copy of the very same bytes, and now the projector counts. Its
    // content was never the obstacle.
    fs::remove(registry.dirs().mmproj_path("cat-model"));
    fs::copy_file(picks / "outside.mmproj.gguf", registry.dirs().mmproj_path("cat-model"));
    EXPECT_TRUE(registry.mmproj_path("cat-model")) << "the same projector at its own name";
    EXPECT_TRUE(registry.capabilities("cat-model")->vision);
}

// Every file the library reads beside a model may be something else: each
// kind planted at each name is read at once as no such file (the model not
// installed, no projector, no label, the capabilities read anew), and the other
// names of the same model still read. Each case runs in a child held to seconds.
TEST_F(RegistryTest, AnythingButAFileAtAModelsNamesIsReadAtOnceAsNoFile) {
    StoreKeyHeld key;
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> kinds{
        {"a FIFO", testing::plant_fifo},
        {"a folder", testing::plant_folder},
        {"a link to /dev/zero", testing::plant_device_link},
    };
    // Three kinds at five names make 15 rounds, and each builds the model anew so that exactly one
    // of its names is spoilt.
    const std::vector<std::string> names{".gguf", ".json", ".mmproj.gguf", ".label", ".caps"};
    for (const auto& [kind, plant] : kinds) {
        for (const auto& suffix : names) {
            fs::remove_all(registry.dirs().active);
            fs::create_directories(registry.dirs().active);
            fs::create_directories(registry.dirs().incoming);
            testing::model_gguf().write(picks / "m.gguf");
            ASSERT_TRUE(registry.install_file("m", "M", ModelSource::hub, picks / "m.gguf", std::string(64, 'd'),
                                              read_gguf_info(picks / "m.gguf").value()));
            testing::model_gguf("clip", "Projector").write(registry.dirs().mmproj_path("m"));
            testing::write_file(registry.dirs().active / "m.label", "Mine");
            // Called once while everything is sound, so the model is known to read whole before
            // one of its files is replaced.
            ASSERT_TRUE(registry.capabilities("m"));
            const fs::path planted = registry.dirs().active / ("m" + suffix);
            fs::remove_all(planted);
            plant(planted);
            // Without its model file or its record there is no model at all. The other three names
            // are extras, and losing one leaves the model listed.
            const bool gone = suffix == ".gguf" || suffix == ".json";
            EXPECT_TRUE(testing::finishes_within(5, [&] {
                const auto listed = registry.list();
                // The projector itself is untouched in these rounds, yet no path to it is given,
                // since the model it belongs to does not read.
                if (gone) return listed.empty() && !registry.model_path("m") && !registry.mmproj_path("m");
                if (listed.size() != 1) return false;
                if (suffix == ".mmproj.gguf") return !registry.mmproj_path("m") && registry.capabilities("m").has_value();
                // An unreadable label counts as none, so the recorded name "M" is shown and not
                // "Mine".
                if (suffix == ".label") return listed[0].name == "M" && registry.mmproj_path("m").has_value();
                // Reached for the capabilities cache: the answer is worked out again from the
                // model, and the projector is still found.
                return registry.capabilities("m").has_value() && registry.mmproj_path("m").has_value();
            })) << kind << " at m" << suffix;
            // The same planted path is also given straight to the header reader, which has to
            // refuse it by itself without the registry's checks in front.
            EXPECT_TRUE(testing::finishes_within(5, [&] { return !read_gguf_metadata(planted); }))
                << kind << " at m" << suffix << " read as a model's header";
        }
    }
}

TEST_F(RegistryTest, RemoveTakesTheRecordFirstAndLeavesThePin) {
    testing::model_gguf().write(picks / "m.gguf");
    ASSERT_TRUE(registry.install_file("gone", "M", ModelSource::hub, picks / "m.gguf", std::string(64, 'd'),
                                      read_gguf_info(picks / "m.gguf").value()));
    ASSERT_TRUE(registry.set_label("gone", std::string("Label")));
    // The pin lies in the incoming folder, not beside the model, and removal is expected to leave
    // it there.
    testing::write_file(registry.dirs().incoming / "gone.pin.json", "{}");
    ASSERT_TRUE(registry.remove("gone"));
    EXPECT_FALSE(registry.get("gone"));
    // One name for each thing an install or a label puts beside the model; a file left behind
    // would be found by a later model of the same id.
    for (const char* name : {"gone.json", "gone.gguf", "gone.gguf.verified", "gone.label", "gone.caps"}) {
        EXPECT_FALSE(fs::exists(registry.dirs().active / name)) << name;
    }
    EXPECT_TRUE(fs::exists(registry.dirs().incoming / "gone.pin.json"));
    EXPECT_EQ(registry.remove("gone").error().kind, ModelError::Kind::NotFound);
}

TEST(PartNames, SafeNames) {
    // The ending is matched whatever its case, so .GGUF and .Gguf pass as well.
    for (const char* ok : {"a.gguf", "A-00001-of-00002.GGUF", "x.Gguf"}) EXPECT_TRUE(registry::is_safe_part_name(ok)) << ok;
    // Both kinds of slash are refused, and so are a leading dot, another ending, and "gguf"
    // without a dot before it.
    for (const char* bad : {"", ".a.gguf", "a/b.gguf", "a\\b.gguf", "a.bin", "gguf"}) EXPECT_FALSE(registry::is_safe_part_name(bad)) << bad;
    // The length is given by hand: 6 characters, the NUL and 6 more make 13. Without it the view
    // would end at the NUL and hold just "a.gguf", which is a good name.
    EXPECT_FALSE(registry::is_safe_part_name(std::string_view("a.gguf\0x.gguf", 13))) << "a NUL cuts the path at another file";
}

TEST(ModelHashing, HashFileIsSha256AndRefusesFolders) {
    TempDir dir;
    testing::write_file(dir / "abc", "abc");
    // The published SHA-256 of the three bytes "abc", so the result is checked against the
    // standard and not against another hash in this program.
    EXPECT_EQ(inference::engine::hash_file(dir / "abc").value(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(inference::engine::hash_file(dir.path()).error().text, "the model path is not a regular file");
    // "ba78" is not the file's digest but comes back as it was given: the stamp keeps the caller's
    // word and does not hash the file again.
    ASSERT_TRUE(inference::engine::stamp_verified(dir / "abc", "ba78"));
    EXPECT_EQ(inference::engine::proved_digest(dir / "abc"), "ba78");
    // Forgetting goes by folder, so the digest of a file below it is dropped without naming the
    // file.
    inference::engine::forget_digests_under(dir.path());
    EXPECT_EQ(inference::engine::proved_digest(dir / "abc"), std::nullopt);
}

}  // namespace
}  // namespace tolvar::models
