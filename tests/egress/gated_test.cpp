/*
 * Checks the gated transport's main promise: nothing leaves unless its ledger row is stored, and
 * the row tells truly what happened. A table of request kinds is compared with the rows they
 * leave, and further tests cover masking, grants, consent modes, redirects and pinned models. The
 * fixture supplies the window with scripted answers, the fake hub and the ledger, and a test
 * usually scripts, fetches and then reads all three. Failed writes are provoked by an SQL trigger
 * and by a small disk filled to its end.
 */
#include <variant>

#include "egress/gated_fixture.h"
#include "support/small_disk.h"

namespace tolvar::egress {
namespace {

// One table entry is one call with the question, result and row it must give. The entries run in
// order on the same fixture, and the loop empties the events and the questions before each, so the
// single row belongs to the entry at hand.
TEST_F(GatedFixture, EachKindLeavesItsRow) {
    struct Case {
        std::string what;
        std::function<Fetched<std::uint64_t>(RecordingSink&)> call;
        std::optional<ConsentDecision> answer;  // asked, and answered so
        std::variant<std::monostate, std::uint64_t, FetchError> want;  // any success, a body size or an error
        std::string host;
        NetPurpose purpose;
        NetCategory category;
        NetOutcome outcome;
        std::optional<std::string> detail;
        // Redirects followed, 0 unless given. The model file entries expect 1, since the download
        // starts at huggingface.co and ends at cdn-lfs.hf.co, the host their rows name. The
        // declined one keeps huggingface.co because it never got that far.
        std::uint32_t hops = 0;
    };
    const std::string hub_file = "hub file: " + row->id;
    // The sizes fit together: the whole file is 3000 bytes, continuing at offset 1000 brings the
    // remaining 2000, and the range 0 to 99 includes both ends and so brings 100. Only the plain
    // fetch asks; fetch_again and the confirmed range go through on the allow-list.
    const std::vector<Case> cases = {
        {"hub pin fetched: asked", [&](RecordingSink& s) { return gated.fetch(Request(req::Download{row->id}), std::nullopt, s); },
         ConsentDecision::allow_once, std::uint64_t{3000}, "cdn-lfs.hf.co", NetPurpose::model_download, NetCategory::file_request,
         NetOutcome::asked_and_confirmed, hub_file, 1},
        {"hub pin continued: allow-listed", [&](RecordingSink& s) { return gated.fetch_again(Request(req::Download{row->id}), 1000, s); },
         std::nullopt, std::uint64_t{2000}, "cdn-lfs.hf.co", NetPurpose::model_download, NetCategory::file_request,
         NetOutcome::allowed, hub_file, 1},
        {"confirmed range: allow-listed",
         [&](RecordingSink& s) { return gated.fetch_range(Request(req::Download{row->id}), 0, 99, true, s); }, std::nullopt, std::uint64_t{100},
         "cdn-lfs.hf.co", NetPurpose::model_download, NetCategory::file_request, NetOutcome::allowed, hub_file, 1},
        {"hub repo", [&](RecordingSink& s) { return gated.fetch(Request(req::HubRepo{"Qwen/Qwen3-8B-GGUF"}), std::nullopt, s); },
         std::nullopt, std::monostate{}, "huggingface.co", NetPurpose::model_download, NetCategory::file_request, NetOutcome::allowed,
         "hub repo: Qwen/Qwen3-8B-GGUF"},
        {"catalogue pin lookup, flag off too",
         [&](RecordingSink& s) {
             // Looking up a catalogue model's pin must work even with hub search switched off. The
             // switch is turned back on before returning, since later entries share it.
             hub_search_on = false;
             auto r = gated.fetch(Request(req::HubRepo{"Qwen/Qwen3-8B-GGUF", "qwen3-8b"}), std::nullopt, s);
             hub_search_on = true;
             return r;
         },
         std::nullopt, std::monostate{}, "huggingface.co", NetPurpose::model_download, NetCategory::file_request, NetOutcome::allowed,
         "catalogue pin: qwen3-8b"},
        {"catalogue sync",
         [&](RecordingSink& s) {
             return gated.fetch(Request(req::CatalogueSync{CatalogueSyncSort::likes, CatalogueSyncAuthor::unsloth, 100}),
                                std::nullopt, s);
         },
         std::nullopt, std::monostate{}, "huggingface.co", NetPurpose::model_download, NetCategory::file_request,
         NetOutcome::allowed, "hub catalogue: unsloth (likes)"},
        {"crash report", [&](RecordingSink& s) { return gated.fetch(Request(req::CrashReport{"boom"}), std::nullopt, s); },
         std::nullopt, std::monostate{}, "crash.tolvar.app", NetPurpose::crash_report, NetCategory::none, NetOutcome::allowed,
         "crash report"},
        {"update feed answered with a redirect",
         [&](RecordingSink& s) { return gated.fetch(Request(req::UpdateFeed{"1.0", "linux"}), std::nullopt, s); }, std::nullopt,
         FetchError::CrossHostRedirect, "download.tolvar.app", NetPurpose::update_check,
         NetCategory::none, NetOutcome::denied, "not on allow-list"},
        {"connections", [&](RecordingSink& s) { return gated.fetch(Request(req::Connections{}), std::nullopt, s); }, std::nullopt,
         FetchError::Blocked, "connections", NetPurpose::connections, NetCategory::none,
         NetOutcome::denied, "This kind of connection is not available yet."},
        {"schedules", [&](RecordingSink& s) { return gated.fetch(Request(req::Schedules{}), std::nullopt, s); }, std::nullopt,
         FetchError::Blocked, "schedules", NetPurpose::schedules, NetCategory::none, NetOutcome::denied,
         "This kind of connection is not available yet."},
        {"hub pin declined", [&](RecordingSink& s) { return gated.fetch(Request(req::Download{row->id}), std::nullopt, s); },
         ConsentDecision::deny, FetchError::Declined, "huggingface.co", NetPurpose::model_download,
         NetCategory::file_request, NetOutcome::denied, "person declined"},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM network_event");
        window->asked.clear();
        if (c.answer) window->then(*c.answer);
        RecordingSink sink;
        auto got = c.call(sink);
        // The order of the branches matters: an expected error is compared first, then an
        // unexpected one is reported, and only then is a size checked. An entry with monostate
        // matches none of them on success, so any size will do.
        if (auto* error = std::get_if<FetchError>(&c.want)) {
            EXPECT_EQ(got, std::unexpected(*error)) << c.what;
        } else if (!got) {
            ADD_FAILURE() << c.what << ": " << name(got.error());
        } else if (auto* size = std::get_if<std::uint64_t>(&c.want)) {
            EXPECT_EQ(*got, *size) << c.what;
        }
        // Entries without an answer must not open the window at all, so this also catches a
        // needless question.
        EXPECT_EQ(window->asked.size(), c.answer ? 1u : 0u) << c.what;
        auto r = only_row();
        EXPECT_EQ(r.host, c.host) << c.what;
        EXPECT_EQ(r.purpose, c.purpose) << c.what;
        EXPECT_EQ(r.category, c.category) << c.what;
        EXPECT_EQ(r.outcome, c.outcome) << c.what;
        EXPECT_EQ(r.detail, c.detail) << c.what;
        EXPECT_EQ(r.redirect_hops, c.hops) << c.what;
        // On success the row's bytes_in must equal the size that fetch returned, also for a
        // continued file: 2000 there, not 3000.
        if (got) {
            EXPECT_EQ(r.bytes_in, *got) << c.what;
        }
        // Being denied does not always mean that nothing was sent. The update feed's request went
        // out and only the redirect in its answer was refused, so that row must show bytes out as
        // well.
        if (r.outcome != NetOutcome::denied || c.what.starts_with("update")) {
            EXPECT_GT(r.bytes_out, 0u) << c.what;
        }
    }
}

// Covers three grounds for sending nothing: the person's block on everything, a ledger that cannot
// store the row, and a request that is malformed from the start. The first leaves a row, the
// second cannot, and the third is turned away without one.
TEST_F(GatedFixture, NothingIsSentWhenRefusedOrWhenTheRowCannotBeWritten) {
    ASSERT_TRUE(ledger->set_prefs({.block_all = true}));
    RecordingSink blocked;
    // A hub repo lookup normally passes without a question, so the refusal here comes from
    // block_all alone.
    EXPECT_EQ(gated.fetch(Request(req::HubRepo{"Qwen/Qwen3-8B-GGUF"}), std::nullopt, blocked),
              std::unexpected(FetchError::Blocked));
    EXPECT_EQ(only_row().detail, "blocked");
    EXPECT_EQ(only_row().outcome, NetOutcome::denied);
    ASSERT_TRUE(ledger->set_prefs({.block_all = false}));

    // Makes each insert into the ledger fail while reads still work, so the checks on the row
    // table stay possible.
    exec("CREATE TRIGGER no_rows BEFORE INSERT ON network_event BEGIN SELECT RAISE(ABORT, 'refused'); END");
    RecordingSink unwritable;
    EXPECT_EQ(gated.fetch(Request(req::HubRepo{"Qwen/Qwen3-8B-GGUF"}), std::nullopt, unwritable),
              std::unexpected(FetchError::LedgerUnwritable));
    // A range has its own entry point, so it is tried separately; its confirmed flag must not get
    // it past the row that cannot be written.
    EXPECT_EQ(gated.fetch_range(Request(req::Download{row->id}), 0, 9, true, unwritable),
              std::unexpected(FetchError::LedgerUnwritable));
    // The hub's list has not been cleared since the test began, so this covers the blocked request
    // too.
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(unwritable.begins.empty());

    exec("DROP TRIGGER no_rows");
    exec("DELETE FROM network_event");
    RecordingSink other;
    // A hub search has no byte ranges to ask for, and the model id below is not known. Both errors
    // come before the ledger is involved, hence the empty table.
    EXPECT_EQ(gated.fetch_range(Request(req::HubSearch{"qwen"}), 0, 9, false, other), std::unexpected(FetchError::BadRange));
    EXPECT_EQ(gated.fetch(Request(req::Download{"no-such-model"}), std::nullopt, other),
              std::unexpected(FetchError::OffCatalogueId));
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(hub.requests().empty());
}

// The trigger test stops the insert itself; this one lets the insert run and fails the commit. A
// gate that sent after the insert, without waiting for the commit, would pass the former and fail
// here.
TEST_F(GatedFixture, OnAFullDiskNothingLeavesWithoutItsCommittedRow) {
    // The store lives on a small tmpfs that is then filled: the row's insert
    // runs, but its commit cannot be written.
    testing::SmallDisk disk;
    ASSERT_TRUE(disk.mounted()) << disk.error();
    auto full_db = std::make_shared<db::ChatDb>(testing::open_migrated_store(disk / "store.db"));
    auto full_ledger = std::make_shared<network::LedgerStore>(full_db);
    ASSERT_TRUE(full_ledger->set_prefs({.consent_mode = ConsentMode::ask_once}));
    // Together with ask_once this lets the searches through unasked, so the loop needs no scripted
    // answers and the full disk is the only thing that can stop it.
    ASSERT_TRUE(full_ledger->add_grant("huggingface.co", NetPurpose::internet_search));
    // A second gate on the small store, sharing the fixture's broker. The transport built on it
    // sends to the same fake hub, so hub.requests() can be compared with this ledger.
    auto full_gate = std::make_shared<network::ConsentGate>(full_ledger, broker);
    GatedTransport full_gated(std::make_shared<DirectTransport>(), full_gate, system_lookup,
                              GateSwitches{[](launch_flags::LaunchFeature) { return true; }, nullptr});

    // An emptied log, so the next commit needs new room.
    ASSERT_TRUE(full_db->with_conn([](db::Connection& c) -> Result<int> {
        if (auto r = c.exec("PRAGMA wal_checkpoint(TRUNCATE)"); !r) return std::unexpected(CoreError(r.error()));
        return 0;
    }));
    disk.fill();

    std::size_t refused = 0;
    // A few commits may still fit into space already given to the files, so the test does not fix
    // which search fails. It goes on until the first refusal, and 40 tries bound the loop.
    for (int i = 0; i < 40 && refused == 0; ++i) {
        RecordingSink sink;
        auto sent = full_gated.fetch(Request(req::HubSearch{"qwen " + std::to_string(i)}), std::nullopt, sink);
        if (!sent) {
            EXPECT_EQ(sent.error(), FetchError::LedgerUnwritable);
            ++refused;
        }
    }
    // Without this check the test could pass with each commit succeeding, and the full disk would
    // have proved nothing.
    EXPECT_EQ(refused, 1u) << "the full disk reaches the caller";

    // Room is given back before the ledger is read, so the listing does not suffer from the full
    // disk itself.
    disk.free();
    auto listed = full_ledger->list({});
    ASSERT_TRUE(listed);
    std::size_t searches = 0;
    // Counts just the search requests by their path; the comparison adds 1 or 0 for each. Equal
    // totals mean that no search left without a row and that the refused one left neither a
    // request nor a row.
    for (const auto& r : hub.requests()) searches += r.target.starts_with("/api/models");
    EXPECT_EQ(searches, listed->size()) << "every search that left has its row";
    full_db.reset();
}

// Three forms of the words are kept apart: the window and the sink get what was typed, while the
// hub and the ledger get the masked form. The later parts cover edited words, the length limit,
// sending unmasked and the build switch.
TEST_F(GatedFixture, HubSearchSendsMaskedWordsAndHandsTheSinkTheTypedOnes) {
    ASSERT_TRUE(ledger->set_prefs({.keep_search_text = true}));
    window->then(ConsentDecision::allow_once);
    RecordingSink sink;
    ASSERT_TRUE(gated.fetch(Request(req::HubSearch{"  qwen gguf ana@example.com "}), std::nullopt, sink));
    ASSERT_EQ(window->asked.size(), 1u);
    // The spaces around the typed words are gone by the time of the question, and the sink gets
    // the same trimmed text.
    EXPECT_EQ(window->asked[0].exact_text, "qwen gguf ana@example.com");
    EXPECT_TRUE(window->asked[0].editable);
    EXPECT_EQ(sink.searched, "qwen gguf ana@example.com");
    auto sent = hub.requests().back().target;
    // The target is percent-encoded, so the checks use parts that encoding leaves alone: the
    // domain without its @, and the placeholder without its brackets.
    EXPECT_EQ(sent.find("example.com"), std::string::npos) << sent;
    EXPECT_NE(sent.find("personal-data-1"), std::string::npos) << sent;
    auto r = only_row();
    EXPECT_EQ(r.purpose, NetPurpose::internet_search);
    EXPECT_EQ(r.outcome, NetOutcome::asked_and_confirmed);
    EXPECT_EQ(r.detail, "allowed once");
    // Kept because keep_search_text is on, and in masked form, so the ledger does not store the
    // mail address.
    EXPECT_EQ(r.confirmed_text, "qwen gguf [personal-data-1]");

    // The person edits the words: asked again about them, the sink gets them.
    exec("DELETE FROM network_event");
    window->asked.clear();
    // An edit does not count as consent. The new words are put to the person again, so a second
    // answer is needed.
    window->then(ConsentDecision::edit, "llama 3");
    window->then(ConsentDecision::allow_once);
    RecordingSink edited;
    ASSERT_TRUE(gated.fetch(Request(req::HubSearch{"qwen"}), std::nullopt, edited));
    ASSERT_EQ(window->asked.size(), 2u);
    EXPECT_EQ(window->asked[1].exact_text, "llama 3");
    EXPECT_EQ(edited.searched, "llama 3");
    // "llama 3" is encoded as llama%203, that is %20 for the space followed by the 3. The closing
    // & shows that the term ends there.
    EXPECT_NE(hub.requests().back().target.find("search=llama%203&"), std::string::npos);

    // Edited past 100 characters: refused with a row.
    exec("DELETE FROM network_event");
    // One character over the limit of 100. The edited words must meet the same limit as typed
    // ones, but since a question had already been asked, this refusal leaves a row.
    window->then(ConsentDecision::edit, std::string(101, 'x'));
    window->then(ConsentDecision::allow_once);
    RecordingSink too_long;
    EXPECT_EQ(gated.fetch(Request(req::HubSearch{"qwen"}), std::nullopt, too_long), std::unexpected(FetchError::HostNotAllowed));
    EXPECT_EQ(only_row().detail, "not on allow-list");

    // 101 characters typed: no row, no question.
    exec("DELETE FROM network_event");
    window->asked.clear();
    EXPECT_EQ(gated.fetch(Request(req::HubSearch{std::string(101, 'x')}), std::nullopt, too_long),
              std::unexpected(FetchError::HostNotAllowed));
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(window->asked.empty());

    // Unmasked by the person's setting: sent as typed.
    settings::SEND_UNMASKED.store(true);
    window->then(ConsentDecision::allow_once);
    RecordingSink plain;
    ASSERT_TRUE(gated.fetch(Request(req::HubSearch{"ana@example.com"}), std::nullopt, plain));
    // The encoded form of the full address, %40 being the @, shows that masking was really left
    // out.
    EXPECT_NE(hub.requests().back().target.find("ana%40example.com"), std::string::npos);

    // Unlike the catalogue pin lookup in the table above, a search depends on this switch and
    // gives an error of its own when it is off.
    hub_search_on = false;
    EXPECT_EQ(gated.fetch(Request(req::HubSearch{"qwen"}), std::nullopt, plain), std::unexpected(FetchError::NotInThisBuild));
}

// Goes through ask_once with grants, the storing of a grant by always, and never_ask. asked is not
// cleared along the way, so its size is a running total: 0, then 1 after the search answered with
// always, and still 1 at the end.
TEST_F(GatedFixture, RememberedPermissionsAndModes) {
    mode(ConsentMode::ask_once);
    ASSERT_TRUE(ledger->add_grant("huggingface.co", NetPurpose::model_download));
    // Grants go by host and purpose together. Both requests start at huggingface.co, yet the
    // download and the search need one each.
    ASSERT_TRUE(ledger->add_grant("huggingface.co", NetPurpose::internet_search));
    RecordingSink sink;
    ASSERT_TRUE(gated.fetch(Request(req::Download{row->id}), std::nullopt, sink));
    ASSERT_TRUE(gated.fetch(Request(req::HubSearch{"qwen"}), std::nullopt, sink));
    EXPECT_TRUE(window->asked.empty());
    // With a grant the outcome is allowed and not asked_and_confirmed, so the ledger does not
    // claim a question that was never put.
    for (const auto& r : rows()) EXPECT_EQ(r.outcome, NetOutcome::allowed) << r.host;

    // "always" stores a grant; the next search is not asked about.
    exec("DELETE FROM network_grant");
    window->then(ConsentDecision::always);
    ASSERT_TRUE(gated.fetch(Request(req::HubSearch{"mistral"}), std::nullopt, sink));
    // With the grants deleted, ask_once asks again, which shows that nothing else remembers the
    // earlier permission.
    EXPECT_EQ(window->asked.size(), 1u);
    EXPECT_TRUE(*ledger->has_grant("huggingface.co", NetPurpose::internet_search));
    ASSERT_TRUE(gated.fetch(Request(req::HubSearch{"phi"}), std::nullopt, sink));
    EXPECT_EQ(window->asked.size(), 1u);

    // never_ask admits without a question and records it.
    exec("DELETE FROM network_event");
    exec("DELETE FROM network_grant");
    mode(ConsentMode::never_ask);
    // The grants were deleted just before, so the download gets through by the mode alone.
    ASSERT_TRUE(gated.fetch(Request(req::Download{row->id}), std::nullopt, sink));
    EXPECT_EQ(window->asked.size(), 1u);
    EXPECT_EQ(only_row().detail, "hub file: " + row->id);
}

}  // namespace
}  // namespace tolvar::egress

namespace tolvar::egress {
namespace {

// Belonging to the hub's domain is not enough for a redirect target. The file may move to
// cdn-lfs.hf.co, as the table test shows, but router.huggingface.co must be refused although it
// ends in huggingface.co.
TEST_F(GatedFixture, ARedirectToAnAiServiceOnTheHubDomainIsRefusedAndRecorded) {
    std::string file_path = https_host(*row->url)->second;
    // Redirects the file's own path and nothing else. The path is captured by value because the
    // handler is stored in the hub and outlives this statement.
    hub.set_handler([file_path](const HubRequest& r) -> HubReply {
        if (r.target == file_path) return testing::redirect_reply(302, "https://router.huggingface.co/v1/x");
        return testing::json_reply("{}");
    });
    RecordingSink sink;
    // fetch_again needs no question, so no answer is scripted and the refusal can come only from
    // the redirect.
    EXPECT_EQ(gated.fetch_again(Request(req::Download{row->id}), std::nullopt, sink),
              std::unexpected(FetchError::CrossHostRedirect));
    auto r = only_row();
    EXPECT_EQ(r.outcome, NetOutcome::denied);
    EXPECT_EQ(r.detail, "not on allow-list");
    // The row names the host that was refused, not the one the request began with. The redirect
    // was not followed, so the hop count stays at 0.
    EXPECT_EQ(r.host, "router.huggingface.co");
    EXPECT_EQ(r.redirect_hops, 0u);
    // The fake hub serves all https hosts of the test, so a request to the refused host would show
    // up in this list.
    for (const auto& q : hub.requests()) EXPECT_NE(q.host, "router.huggingface.co");
}

}  // namespace
}  // namespace tolvar::egress

#include "models/catalogue_pins.h"

namespace tolvar::egress {
namespace {

// Pins a shipped model from a made-up hub answer and downloads it. The model belongs to the
// catalogue, so it passes on the allow-list without a question, whereas the fixture's hub pin has
// to be asked about when first fetched.
TEST_F(GatedFixture, APinnedCatalogueRowIsAdmittedByTheAllowList) {
    const models::ModelRow& shipped = *models::catalogue::find("qwen3-8b");
    // The answer is built from the shipped row's own repo and file names, so the test still fits
    // if the catalogue changes them. The checksum is a filler of 64 hex digits, the length of a
    // SHA-256, and the size of 3000 agrees with the file served below.
    std::string siblings = R"({"rfilename":")" + shipped.filename + R"(","lfs":{"sha256":")" + std::string(64, '1') +
                           R"(","size":3000}})";
    // Some models come with a second file, so the answer lists it when the shipped row names one.
    if (shipped.projector)
        siblings += R"(,{"rfilename":")" + shipped.projector->filename + R"(","lfs":{"sha256":")" + std::string(64, '2') +
                    R"(","size":45}})";
    const std::string answer =
        R"({"id":")" + shipped.repo + R"(","sha":")" + std::string(40, 'c') + R"(","siblings":[)" + siblings + "]}";
    // The pin is stored under the fixture's directory, and the call must come before model_source
    // and the fetch, which rely on it.
    auto pinned = models::catalogue_pins::pin_from_answer(dir.path(), "qwen3-8b", answer);
    ASSERT_TRUE(pinned) << pinned.error();
    auto source = model_source("qwen3-8b");
    ASSERT_TRUE(source);
    // A null pin here marks a catalogue model and not a hub pin. That is why the row's detail
    // reads "catalogue id: qwen3-8b" and not "hub file:".
    EXPECT_EQ(source->pin, nullptr);

    std::string file_path = https_host(*(*pinned)->url)->second;
    // Any path other than the pinned one gets a 404, so 3000 bytes can arrive only if the download
    // used the address from the pin.
    hub.set_handler([this, file_path](const HubRequest& r) -> HubReply {
        if (r.target == file_path) return testing::file_reply(r, file);
        return testing::json_reply("", 404);
    });
    RecordingSink sink;
    EXPECT_EQ(gated.fetch(Request(req::Download{"qwen3-8b"}), std::nullopt, sink), 3000u);
    EXPECT_TRUE(window->asked.empty());
    auto r = only_row();
    EXPECT_EQ(r.outcome, NetOutcome::allowed);
    EXPECT_EQ(r.detail, "catalogue id: qwen3-8b");
    EXPECT_EQ(r.category, NetCategory::file_request);
    EXPECT_EQ(r.bytes_in, 3000u);
}

}  // namespace
}  // namespace tolvar::egress
