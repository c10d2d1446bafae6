// The export records and the export file: golden bytes, the pretty layout
// against nlohmann's dump(2), round trips, and the reader's exact refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "json.h"
#include "memory/export/file.h"
#include "memory/export/records.h"

namespace tolvar::memory::exports {
namespace {

// Every record of the file at least once, with the optional parts both
// present and absent, and texts that need escaping.
ExportSnapshot all_records() {
    ExportSnapshot s;
    // The members not set here, folder_name among them, keep what the struct starts with. The
    // golden file must hold the same, because the decoded file is compared with this snapshot as a
    // whole.
    s.export_id = "exp-1";
    s.generated_at = "2026-12-28T01:02:03.456Z";
    // Values go in by position, so a member added in the middle of the struct shifts them. A hex
    // escape in C++ takes in each hex digit that follows it, so the space after \xa9 also ends the
    // escape. This version has ancestry and a source but replaces no other.
    ExportVersion extracted{"v1", "m1", "Likes \"green\" tea\nand caf\xc3\xa9 \x1b", "extraction", "c1", std::nullopt,
                            "2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.000Z", std::nullopt,
                            ReleaseAncestry{"c0", ""}, CandidateSource{"d1", "tea / coffee"}};
    // The counterpart of the first version: it has no ancestry and no source, but carries the
    // optional values the first one leaves out.
    ExportVersion typed{"v2", "m1", "Likes tea", "user_entry", std::nullopt, "v1", "2026-01-02T00:00:00.000Z",
                        "2026-01-02T00:00:00.000Z", "2026-01-03T00:00:00.000Z", std::nullopt, std::nullopt};
    // m1 points at v2, the later of its two versions. m2 has no current version and an empty
    // version list, so an absent id and an empty nested list both pass through the round trip.
    s.memories = {ExportMemory{"m1", "preference", "active", "v2", "2026-01-01T00:00:00.000Z", false, {extracted, typed}},
                  ExportMemory{"m2", "assertion", "expired", std::nullopt, "2026-01-05T00:00:00.000Z", true, {}}};
    s.corrections = {ExportCorrection{"ce1", "m1", "v1", "user", std::nullopt, "2026-01-02T00:00:00.000Z"},
                     ExportCorrection{"ce2", "m1", "v2", "user", "typo", "2026-01-03T00:00:00.000Z"}};
    s.documents = {ExportDocument{"d1", std::string(64, 'a'), "", "personal", "normal", "2026-01-01T00:00:00.000Z"}};
    ExportCommitment owed;
    owed.id = "k1";
    owed.what = "return the book";
    owed.to_whom = "Sam";
    owed.due_date = "2026-02-01";
    owed.status = "open";
    owed.origin = "chat";
    owed.recorded_at = "2026-01-04T00:00:00.000Z";
    // The note is JSON text held in a plain string. It goes into the file as one string with its
    // quotes escaped, not as a nested list.
    owed.note = R"([{"text":"soon","added_at":"2026-01-04"}])";
    owed.direction = "owed_to_me";
    owed.repeat = "weekdays:1,3";
    owed.series_id = "k0";
    owed.links = {ExportLink{"l1", "v1", "live", "2026-01-04T00:00:00.000Z", std::nullopt}};
    owed.history = {ExportCommitmentHistory{"h1", "due_date", std::nullopt, "2026-02-01", "person", "2026-01-04T00:00:00.000Z"}};
    // Only the plain text members are set, so the note, repeat, series, links and history stay as
    // the struct starts them, next to the filled commitment above.
    ExportCommitment bare;
    bare.id = "k2";
    bare.what = "call";
    bare.to_whom = "Ann";
    bare.due_date = "2026-03-01";
    bare.status = "done";
    bare.origin = "typed";
    bare.recorded_at = "2026-01-06T00:00:00.000Z";
    s.commitments = {owed, bare};
    s.person_aliases = {ExportPersonAlias{"sam", "Sam", "2026-01-07T00:00:00.000Z"}};
    s.importer_runs = {ExportExtractionRun{"r1", "d1", "x1", "tiny", "2026-01-01T00:00:00.000Z", "completed", std::nullopt}};
    return s;
}

// Binary mode keeps the bytes as they are on disk. A path that can't be opened gives an empty
// string and no error, so a caller has to check for that.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string golden_path = std::string(TOLVAR_SOURCE_DIR) + "/tests/fixtures/memory_export/all-records.json";

TEST(ExportFile, GoldenBytesDecodeToTheFixtureAndEncodeBackByteForByte) {
    const std::string golden = slurp(golden_path);
    // A missing fixture reads as empty text. Stopping here reports that, and not a parse error
    // further down.
    ASSERT_FALSE(golden.empty());
    auto decoded = decode_export_file(golden);
    ASSERT_TRUE(decoded) << decoded.error().text();
    // Both directions are needed. Decoding alone would accept a file whose spacing or member order
    // had changed, and encoding alone would say nothing of the reader. A change of format
    // therefore has to alter the fixture and all_records() together.
    EXPECT_EQ(*decoded, all_records());
    EXPECT_EQ(encode_export_file(all_records()), golden);
}

TEST(ExportFile, LayoutIsDumpTwoOfTheSameMembersWithNoFinalLineBreak) {
    // Two extremes go through the same check: a snapshot with each list filled and one with each
    // list empty, since empty lists are laid out differently.
    for (const auto& s : {all_records(), ExportSnapshot{"1", "e", std::nullopt, "t", {}, {}, {}, {}, {}, {}}}) {
        const std::string bytes = encode_export_file(s);
        auto tree = json::parse(bytes);
        ASSERT_TRUE(tree) << tree.error().text();
        // This holds only because the parsed tree keeps members in the order they were read. The
        // file puts format_version before export_id and memories before corrections, which a
        // sorted tree would turn round.
        EXPECT_EQ(tree->dump(2), bytes);
        EXPECT_EQ(bytes.substr(0, 4), "{\n  ");
        // With a line break after the closing brace, the last two bytes would be a brace and a
        // line break, and this would fail.
        EXPECT_EQ(bytes.substr(bytes.size() - 2), "\n}");
    }
    const std::string empty = encode_export_file(ExportSnapshot{"1", "e", std::nullopt, "t", {}, {}, {}, {}, {}, {}});
    // Four lists are written as [] when empty. The absent optional third value and the last two
    // lists, person_aliases and importer_runs, leave no key at all, which is why the reader has to
    // supply defaults for them.
    EXPECT_EQ(empty,
              "{\n  \"format_version\": \"1\",\n  \"export_id\": \"e\",\n  \"generated_at\": \"t\",\n"
              "  \"memories\": [],\n  \"corrections\": [],\n  \"documents\": [],\n  \"commitments\": []\n}");
    const std::string full = encode_export_file(all_records());
    EXPECT_NE(full.find(R"("content": "Likes \"green\" tea\nand café \u001b")"), std::string::npos);
    // The slash is written without a backslash before it.
    EXPECT_NE(full.find(R"("source_span": "tea / coffee")"), std::string::npos);
}

TEST(ExportFile, ReadsAnyMemberOrderSkipsUnknownMembersAndFillsDefaults) {
    auto tree = json::parse(encode_export_file(all_records()));
    ASSERT_TRUE(tree);
    // Reversed member order at the top, an unknown member of any shape.
    json::Value reversed = json::Value::object();
    // Walking the tree backwards and inserting in that order gives a true reversal, because the
    // tree keeps the order of insertion.
    for (auto it = tree->rbegin(); it != tree->rend(); ++it) reversed[it.key()] = it.value();
    // The member comes out as {"deep":[1,{"x":null}]}, so skipping it means stepping over an
    // object, a list, a number and a null.
    reversed["later"] = {{"deep", json::Value::array({1, {{"x", nullptr}}})}};
    // Blanks and line breaks after the closing brace are accepted. Any other text there is
    // refused, as the case with a second object below shows.
    auto read = decode_export_file(reversed.dump(2) + "\n   \n");
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, all_records());

    // No aliases, no runs, no direction, no use_in_answers: the defaults.
    auto minimal = decode_export_file(R"({"format_version":"2","export_id":"e","generated_at":"t",
        "memories":[{"id":"m","kind":"k","status":"s","created_at":"c","versions":[]}],"corrections":[],"documents":[],
        "commitments":[{"id":"k","what":null,"to_whom":"A","due_date":"d","status":"open","origin":"o",
        "recorded_at":"r","links":[{"id":"l","memory_version_id":"v","status":"live","created_at":"c","commitment_id":"k"}],
        "history":[]}]})");
    ASSERT_TRUE(minimal) << minimal.error().text();
    // The version is handed on as read; a 2 is accepted here as well as the 1 used above.
    EXPECT_EQ(minimal->format_version, "2");
    EXPECT_TRUE(minimal->memories[0].use_in_answers);
    // The default stands in for an absent direction only. A direction given as null is refused, as
    // one of the cases below shows.
    EXPECT_EQ(minimal->commitments[0].direction, "i_owe");
    // Here null is accepted and reads as no value, unlike for direction.
    EXPECT_FALSE(minimal->commitments[0].what);
    // The link leaves out retired_at and carries a commitment_id besides, and is still read.
    EXPECT_FALSE(minimal->commitments[0].links[0].retired_at);
    EXPECT_TRUE(minimal->person_aliases.empty());
    EXPECT_TRUE(minimal->importer_runs.empty());
}

// Reads one record on its own, so the columns count from the start of that record. Input that is
// accepted gives the word "read", so a case that wrongly passes shows up as a plain mismatch of
// texts.
template <class R>
std::string refusal(std::string_view text) {
    Cursor in(text);
    auto r = read_json<R>(in);
    return r ? "read" : r.error().text();
}

// The same for a whole file, which also brings in the check for text after the closing brace.
std::string file_refusal(std::string_view text) {
    auto r = decode_export_file(text);
    return r ? "read" : r.error().text();
}

// The object is the first level and the lists make up the rest: nested(3) is {"x":[[]]}. The
// argument must be at least 1, since 0 would wrap round in the unsigned subtraction.
std::string nested(std::size_t levels) {
    return R"({"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(ExportFile, RefusalsNameTheFaultAndWhereReadingStopped) {
    struct Case {
        std::string got, want;
    };
    // Columns count from 1 at the last byte taken in. For {"export_id":"a","export_id":"b"} the
    // second key's closing quote is byte 28. In nested(128) five bytes come before the lists, so
    // the 127th bracket is byte 132, and nested(129) stops at the same place. A repeated key is
    // refused even when its first value was null, so the reader must track keys seen and not
    // values set. For a missing field, the position is that of the closing brace.
    const Case cases[] = {
        {file_refusal(""), "EOF while parsing a value at line 1 column 0"},
        {file_refusal("{\n  \"format_version\": \"1\"\n}"), "missing field `export_id` at line 3 column 1"},
        {file_refusal(R"({"export_id":"a","export_id":"b"})"), "duplicate field `export_id` at line 1 column 28"},
        {file_refusal(R"({"format_version":"1","export_id":"e","memories":[]})"),
         "missing field `generated_at` at line 1 column 52"},
        {file_refusal(R"({"documents":{}})"), "invalid type: map, expected a sequence at line 1 column 14"},
        {file_refusal(encode_export_file(all_records()) + " {}"), "trailing characters at line 151 column 3"},
        {file_refusal(R"({"a":1,})"), "trailing comma at line 1 column 8"},
        // The top object is level one; a skipped member nests at most 127 deep.
        {file_refusal(nested(127)), "missing field `format_version` at line 1 column 258"},
        {file_refusal(nested(128)), "recursion limit exceeded at line 1 column 132"},
        {file_refusal(nested(129)), "recursion limit exceeded at line 1 column 132"},
        {refusal<ExportMemory>("{}"), "missing field `id` at line 1 column 2"},
        {refusal<ExportMemory>(R"({"id":"a","kind":"k","status":"s","use_in_answers":true})"),
         "missing field `created_at` at line 1 column 56"},
        {refusal<ExportMemory>(R"({"id":"a","id":"b"})"), "duplicate field `id` at line 1 column 14"},
        {refusal<ExportMemory>(R"({"current_version_id":null,"current_version_id":"v"})"),
         "duplicate field `current_version_id` at line 1 column 47"},
        {refusal<ExportMemory>(R"({"use_in_answers":null})"), "invalid type: null, expected a boolean at line 1 column 19"},
        {refusal<ExportMemory>(R"("x")"), "invalid type: string \"x\", expected struct ExportMemory at line 1 column 3"},
        {refusal<ExportDocument>(R"({"content_hash":null})"), "invalid type: null, expected a string at line 1 column 17"},
        {refusal<ExportCommitment>(R"({"id":"k","status":"s","direction":null})"),
         "invalid type: null, expected a string at line 1 column 36"},
        {refusal<ExportCommitment>(R"({"id":"k","recorded_at":"r"})"), "missing field `status` at line 1 column 28"},
        {refusal<ExportCommitment>(R"({"id":"k","what":null,"what":"x"})"), "duplicate field `what` at line 1 column 28"},
        {refusal<ExportCorrection>(R"({"id":"i","memory_id":"m","prior_version_id":"p","reason":"r"})"),
         "missing field `actor` at line 1 column 62"},
        {refusal<ExportExtractionRun>("3"), "invalid type: number `3`, expected struct ExportExtractionRun at line 1 column 1"},
    };
    // The whole message is compared, position included, so a reworded message or a reader that
    // stops one byte later fails here.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A record is an object of named members and nothing else: one given as a
// list of its values, whole, short or long, at the top, inside a list or as
// a nested member, is refused as a list, never read by where its values stand.
TEST(ExportFile, ARecordGivenAsAListIsRefusedWhereverItStands) {
    struct Case {
        std::string got, want;
    };
    // memories stands last so that a bad record can be appended. The head is 117 bytes long, so in
    // [[ the inner bracket is byte 119, the column expected for a memory given as a list.
    const std::string file_head = R"({"format_version":"2","export_id":"e","generated_at":"t","corrections":[],)"
                                  R"("documents":[],"commitments":[],"memories":)";
    // Each position is that of the opening bracket, so the refusal comes before the values inside
    // are looked at. That is why the empty list gets the same message as a full one.
    const Case cases[] = {
        {file_refusal(R"(["2","e",null,"t",[],[],[],[],[],[]])"),
         "invalid type: sequence, expected struct ExportSnapshot at line 1 column 1"},
        {file_refusal(file_head + R"([["m","k","s",null,"c",true,[]]]})"),
         "invalid type: sequence, expected struct ExportMemory at line 1 column 119"},
        {file_refusal(file_head + R"([{"id":"m","kind":"k","status":"s","created_at":"c","versions":[)"
                                  R"(["v","m",null,"user_entry",null,null,"e","c",null,null,null]]}]})"),
         "invalid type: sequence, expected struct ExportVersion at line 1 column 182"},
        {refusal<ExportVersion>(R"({"id":"v","memory_id":"m","origin_kind":"user_entry","effective_from":"e",)"
                                R"("created_at":"c","release_ancestry":["c","r"]})"),
         "invalid type: sequence, expected struct ReleaseAncestry at line 1 column 111"},
        {refusal<ExportMemory>(R"(["a","k","s",null,"c"])"),
         "invalid type: sequence, expected struct ExportMemory at line 1 column 1"},
        {refusal<ExportDocument>(R"(["i","h","o","c","s","t"])"),
         "invalid type: sequence, expected struct ExportDocument at line 1 column 1"},
        {refusal<ExportLink>(R"(["i","v","s","c",null])"), "invalid type: sequence, expected struct ExportLink at line 1 column 1"},
        {refusal<ExportCommitment>(R"(["i","w","t","d","s","o","r",null,"i_owe",null,null,[],[]])"),
         "invalid type: sequence, expected struct ExportCommitment at line 1 column 1"},
        {refusal<ExportCorrection>(R"(["i","m","p","a",null,"x"])"),
         "invalid type: sequence, expected struct ExportCorrection at line 1 column 1"},
        {refusal<ExportPersonAlias>(R"(["sam","Sam","2026-01-07T00:00:00.000Z"])"),
         "invalid type: sequence, expected struct ExportPersonAlias at line 1 column 1"},
        {refusal<ExportPersonAlias>("[]"), "invalid type: sequence, expected struct ExportPersonAlias at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The value form is sorted by key, unlike the file form, whose order is fixed by the encoder. Each
// prefix length is that of the expected text, such as 14 bytes for {"created_at": with its brace
// and colon.
TEST(ExportFile, ValueFormListsMembersInByteOrder) {
    const auto s = all_records();
    EXPECT_EQ(json::dump(to_json_value(s.memories[0])).substr(0, 14), R"({"created_at":)");
    EXPECT_EQ(json::dump(to_json_value(s.corrections[0])).substr(0, 9), R"({"actor":)");
    EXPECT_EQ(json::dump(to_json_value(s.commitments[0])).substr(0, 13), R"({"direction":)");
    const std::string doc = json::dump(to_json_value(s.documents[0]));
    EXPECT_EQ(doc.substr(0, 16), R"({"content_hash":)");
    EXPECT_LT(doc.find("\"origin\""), doc.find("\"sensitivity\""));
    const std::string version = json::dump(to_json_value(s.memories[0].versions[0]));
    EXPECT_LT(version.find("\"origin_source\""), version.find("\"release_ancestry\""));
    // The two keys share their first nine bytes, released_, so the order is settled by a against
    // f.
    EXPECT_LT(version.find("\"released_at\""), version.find("\"released_from_candidate_id\""));
    // A version without ancestry or source leaves both keys out in both forms.
    EXPECT_EQ(json::dump(to_json_value(s.memories[0].versions[1])).find("origin_source"), std::string::npos);
    // The second version has no ancestry, so a writer that put null for an absent value would be
    // caught here.
    EXPECT_EQ(encode_export_file(s).find("\"release_ancestry\": null"), std::string::npos);

}

}  // namespace
}  // namespace tolvar::memory::exports
