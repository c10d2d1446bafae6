/*
 * Checks how stored network preferences, per-purpose consent modes, grants and a few settings are
 * read, changed and combined into the mode that applies to a purpose. Most tests start from a
 * fresh LedgerFixture, which brings a database, a ledger and a clock moved by hand. They change
 * state through the ledger, or by raw SQL and put_setting where a particular stored form is
 * wanted, and then read it back through the ledger. The tests of effective_mode and of the JSON
 * patches work on plain values and need no database.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "network/helpers.h"
#include "network/pref_table.h"

namespace tolvar::testing {
namespace {

using namespace network;

TEST(NetworkPrefTable, OnlyOneIsOnAndIntegersParseStrictly) {
    LedgerFixture f;
    // Four stored forms of which only the exact text '1' counts as on; 'true', 'yes' and '01' read
    // as off.
    exec_sql(*f.db, "INSERT INTO network_pref VALUES ('f1', '1'), ('f2', 'true'), ('f3', 'yes'), ('f4', '01')");
    f.db->with_conn([](db::Connection& conn) -> Result<> {
        EXPECT_TRUE(*pref::read_flag(conn, "f1"));
        // A key with no row is off too, and reading it is not an error.
        for (auto key : {"f2", "f3", "f4", "missing"}) EXPECT_FALSE(*pref::read_flag(conn, key)) << key;
        EXPECT_TRUE(pref::write(conn, "k", "a"));
        EXPECT_TRUE(pref::write(conn, "k", "b"));
        EXPECT_EQ(*pref::read_text(conn, "k"), "b");
        // The second write replaced the first value in place, so the key still has one row.
        EXPECT_EQ(*conn.query_value<std::int64_t>("SELECT COUNT(*) FROM network_pref WHERE key = 'k'"), 1);
        return {};
    });
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    };
    // At most one sign and then nothing but digits, at least one of them. The largest 64-bit
    // value, 9223372036854775807, is accepted; one more gives no value instead of wrapping round.
    for (auto [text, value] : {Case{"+42", 42}, Case{"-7", -7}, Case{"0", 0}, Case{"", std::nullopt},
                               Case{"+", std::nullopt}, Case{"-", std::nullopt}, Case{"4 2", std::nullopt},
                               Case{"4.2", std::nullopt}, Case{"+-4", std::nullopt},
                               Case{"9223372036854775807", INT64_MAX}, Case{"9223372036854775808", std::nullopt}})
        EXPECT_EQ(pref::parse_integer(text), value) << '"' << text << '"';
}

TEST(ConsentPrefs, UnknownStoredValuesReadAsTheDefaults) {
    LedgerFixture f;
    // 'Never_Ask' differs from the known name only in its capitals, yet it must fall back to
    // ask_once and not be taken as leave to stop asking.
    exec_sql(*f.db, "INSERT INTO network_pref VALUES ('consent_mode', 'Never_Ask');"
                    "INSERT INTO network_purpose_mode VALUES ('webhook', 'never_ask', 1), ('page_fetch', 'always_ask', 1)");
    // Rows another build may have written in a form this one does not know.
    exec_sql(*f.db, "PRAGMA ignore_check_constraints = 1;"
                    "INSERT INTO network_purpose_mode VALUES ('telemetry', 'never_ask', 1), ('mcp_server', 'NEVER_ASK', 1);"
                    "PRAGMA ignore_check_constraints = 0");
    // Unknown rows do not make the read fail. The telemetry row is left out for its purpose and
    // the mcp_server row for its mode, while the two readable rows are kept.
    auto p = f.ledger->prefs();
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->consent_mode, ConsentMode::ask_once);
    EXPECT_EQ(p->per_purpose, (std::map<NetPurpose, ConsentMode>{{NetPurpose::page_fetch, ConsentMode::always_ask},
                                                                  {NetPurpose::webhook, ConsentMode::never_ask}}));
    EXPECT_FALSE(p->block_all);
    // Compared as text, which also fixes the spelling and the order of the keys.
    EXPECT_EQ(json::dump(prefs_json(*p)),
              R"({"consentMode":"ask_once","perPurpose":{"page_fetch":"always_ask","webhook":"never_ask"},)"
              R"("keepSearchText":false,"blockAll":false,"neverAskConfirmed":false,"recordsStartSeen":false})");
}

TEST(ConsentPrefs, RefusedPatchesChangeNothing) {
    LedgerFixture f;
    auto before = *f.ledger->prefs();
    struct Case {
        PurposeModePatch per_purpose;
        const char* message;
    };
    // The cloud provider is refused for the mode asked for, but local_api for any change at all,
    // even a nullopt mode that would only take an override away.
    const Case cases[] = {
        {{NetPurpose::cloud_provider, ConsentMode::never_ask},
         "setting perPurpose was not changed: chat text sent to a cloud provider always needs a yes"},
        {{NetPurpose::local_api, std::nullopt},
         "setting perPurpose was not changed: local apps never connect out; there is nothing to ask"},
        {{NetPurpose::local_api, ConsentMode::always_ask},
         "setting perPurpose was not changed: local apps never connect out; there is nothing to ask"},
    };
    for (const auto& c : cases) {
        // The general mode and block_all in this patch are acceptable by themselves. Finding them
        // unchanged afterwards shows that one refused part holds back the whole patch.
        auto done = f.ledger->set_prefs({.consent_mode = ConsentMode::never_ask, .per_purpose = c.per_purpose,
                                         .block_all = true});
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), c.message);
        EXPECT_EQ(*f.ledger->prefs(), before);
    }
    // The same purpose takes ask_once, so the refusal above concerns never_ask and not the
    // purpose.
    EXPECT_TRUE(f.ledger->set_prefs({.per_purpose = PurposeModePatch{NetPurpose::cloud_provider, ConsentMode::ask_once}}));
}

TEST(ConsentPrefs, APatchIsAppliedWholeOrNotAtAll) {
    LedgerFixture f;
    // A failing statement in the middle of the patch rolls back the earlier steps.
    exec_sql(*f.db, "CREATE TRIGGER no_block BEFORE INSERT ON network_pref WHEN NEW.key = 'block_all' "
                    "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
    // Sets three things, of which only block_all meets the trigger. The general mode and the
    // webhook override must be undone with it, which is why the preferences are compared with a
    // default NetworkPrefs below.
    auto done = f.ledger->set_prefs({.consent_mode = ConsentMode::always_ask,
                                     .per_purpose = PurposeModePatch{NetPurpose::webhook, ConsentMode::never_ask},
                                     .block_all = true});
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().is<errors::StorageFailure>());
    EXPECT_EQ(*f.ledger->prefs(), NetworkPrefs{});

    exec_sql(*f.db, "DROP TRIGGER no_block");
    // With the trigger gone, a patch of the same kind goes through, and set_prefs hands back the
    // preferences as they now stand.
    auto p = *f.ledger->set_prefs({.consent_mode = ConsentMode::never_ask,
                                   .per_purpose = PurposeModePatch{NetPurpose::webhook, ConsentMode::always_ask},
                                   .block_all = true, .never_ask_confirmed = true});
    EXPECT_EQ(p.consent_mode, ConsentMode::never_ask);
    EXPECT_TRUE(p.block_all);
    EXPECT_TRUE(p.never_ask_confirmed);
    // A purpose's own mode wins over the general one, here always_ask over never_ask.
    EXPECT_EQ(effective_mode(p, NetPurpose::webhook), ConsentMode::always_ask);
    // A patch with no mode removes the override, so webhook falls back to the general never_ask.
    p = *f.ledger->set_prefs({.per_purpose = PurposeModePatch{NetPurpose::webhook, std::nullopt}});
    EXPECT_EQ(effective_mode(p, NetPurpose::webhook), ConsentMode::never_ask);
}

TEST(ConsentPrefs, NoAskNeverReachesChatTextSearchesOrPageFetches) {
    NetworkPrefs p{.consent_mode = ConsentMode::never_ask};
    p.per_purpose[NetPurpose::web_search] = ConsentMode::never_ask;  // an override row does not get past it either
    // For these three purposes never_ask is raised to ask_once, whether it comes from the general
    // mode or, as for web_search, from an override as well.
    for (auto purpose : {NetPurpose::cloud_provider, NetPurpose::web_search, NetPurpose::page_fetch})
        EXPECT_EQ(effective_mode(p, purpose), ConsentMode::ask_once) << stored_name(purpose);
    EXPECT_EQ(effective_mode(p, NetPurpose::model_download), ConsentMode::never_ask);
    // Only never_ask is raised; a stricter override such as always_ask is used as it stands.
    p.per_purpose[NetPurpose::page_fetch] = ConsentMode::always_ask;
    EXPECT_EQ(effective_mode(p, NetPurpose::page_fetch), ConsentMode::always_ask);
}

TEST(ConsentPrefs, TurningKeepSearchTextOffClearsStoredSearches) {
    LedgerFixture f;
    ASSERT_TRUE(f.ledger->set_prefs({.keep_search_text = true}));
    auto id = *f.ledger->begin({"s.example", NetPurpose::web_search, NetCategory::query_text,
                                NetOutcome::asked_and_confirmed, std::nullopt, "tide tables"});
    // Setting the switch to the value it already has must leave stored text alone; only turning it
    // off clears it.
    ASSERT_TRUE(f.ledger->set_prefs({.keep_search_text = true}));
    EXPECT_EQ(f.ledger->get(id)->confirmed_text, "tide tables");
    ASSERT_TRUE(f.ledger->set_prefs({.keep_search_text = false}));
    // The ledger row itself is still found by its id; just its text is gone.
    EXPECT_EQ(f.ledger->get(id)->confirmed_text, std::nullopt);
}

TEST(ConsentPrefs, GrantsAreOneLowerCaseRowPerHostAndPurpose) {
    LedgerFixture f;
    ASSERT_TRUE(f.ledger->add_grant("Hooks.Example", NetPurpose::webhook));
    EXPECT_TRUE(*f.ledger->has_grant("hooks.example", NetPurpose::webhook));
    EXPECT_FALSE(*f.ledger->has_grant("hooks.example", NetPurpose::page_fetch));
    // Moving the clock between the two grants gives them different times. The list below then
    // shows that granting again keeps one row and gives it the later time.
    f.clock->advance(5);
    ASSERT_TRUE(f.ledger->add_grant("hooks.example", NetPurpose::webhook));
    ASSERT_TRUE(f.ledger->add_grant("b.example", NetPurpose::page_fetch));
    ASSERT_TRUE(f.ledger->add_grant("a.example", NetPurpose::page_fetch));
    auto list = *f.ledger->grants();
    std::int64_t t = f.clock->now_ms();
    // All three rows carry the same time because the clock stood still after the second webhook
    // grant.
    EXPECT_EQ(list, (std::vector<NetworkGrant>{{"a.example", NetPurpose::page_fetch, t},
                                               {"b.example", NetPurpose::page_fetch, t},
                                               {"hooks.example", NetPurpose::webhook, t}}));
    // The doubled braces are fmt's escape for literal ones; the single pair takes the time.
    EXPECT_EQ(json::dump(grants_json({list[0]})),
              fmt::format(R"([{{"host":"a.example","purpose":"page_fetch","grantedMs":{}}}])", t));

    f.clock->advance(5);
    ASSERT_TRUE(f.ledger->revoke_grant("HOOKS.example", NetPurpose::webhook));
    EXPECT_FALSE(*f.ledger->has_grant("hooks.example", NetPurpose::webhook));
    // Moves the clock past the real removal. The next call revokes a grant that was never given,
    // yet it succeeds and still records its own time, 5 after the earlier one.
    f.clock->advance(5);
    ASSERT_TRUE(f.ledger->revoke_grant("never.example", NetPurpose::webhook));
    EXPECT_EQ(f.count("SELECT CAST(value AS INTEGER) FROM network_pref WHERE key = 'last_grant_removed_ms'"),
              f.clock->now_ms());
}

TEST(ConsentPrefs, SettingsReadsFollowTheirRules) {
    LedgerFixture f;
    EXPECT_FALSE(*f.ledger->local_only());
    EXPECT_EQ(*f.ledger->web_search_endpoint(), std::nullopt);
    put_setting(*f.db, "local_only", "true");
    put_setting(*f.db, "web_search_unmasked", "true");
    EXPECT_TRUE(*f.ledger->local_only());
    // The stored value is true but has no effect while web search is off; the same row counts once
    // web_search_enabled is set.
    EXPECT_FALSE(*f.ledger->web_search_unmasked());  // web search itself is off
    put_setting(*f.db, "web_search_enabled", "true");
    EXPECT_TRUE(*f.ledger->web_search_unmasked());

    // Settings are stored as JSON text, so the inner quotes belong to the value: this is a string
    // of three spaces, which reads as no endpoint.
    put_setting(*f.db, "web_search_endpoint", R"("   ")");
    EXPECT_EQ(*f.ledger->web_search_endpoint(), std::nullopt);
    // In a raw literal the compiler leaves these escapes alone, and the JSON reader turns them
    // into a no-break space and an ideographic space. Trimming therefore has to know more than
    // ASCII blanks.
    put_setting(*f.db, "web_search_endpoint", R"("\u00a0\u3000")");
    EXPECT_EQ(*f.ledger->web_search_endpoint(), std::nullopt);
    put_setting(*f.db, "web_search_endpoint", R"(" https://search.example/?q= ")");
    EXPECT_EQ(*f.ledger->web_search_endpoint(), "https://search.example/?q=");

    // An unreadable privacy switch reads as its more private value, not as
    // its default or as what was stored before.
    put_setting(*f.db, "local_only", R"("yes")");
    // The stored value is a JSON string where a boolean belongs, and the read still succeeds
    // instead of returning an error.
    auto broken = f.ledger->local_only();
    ASSERT_TRUE(broken) << broken.error().message();
    EXPECT_TRUE(*broken);
}

TEST(ConsentPrefs, PatchesAreReadFromTheFrontEndsJson) {
    // perPurpose is a pair of purpose and mode, where a null mode asks for the override to be
    // removed.
    auto patch = prefs_patch_from_json(*json::parse(
        R"({"consentMode": "always_ask", "perPurpose": ["open_api_call", null], "blockAll": true})"));
    ASSERT_TRUE(patch) << patch.error().text();
    EXPECT_EQ(patch->consent_mode, ConsentMode::always_ask);
    // The spelling in the JSON, open_api_call, differs from the enumerator's, openapi_call.
    EXPECT_EQ(patch->per_purpose->purpose, NetPurpose::openapi_call);
    EXPECT_EQ(patch->per_purpose->mode, std::nullopt);
    EXPECT_EQ(patch->block_all, true);
    // A field left out stays nullopt, which is not the same as false: turning this switch off
    // would clear stored searches.
    EXPECT_EQ(patch->keep_search_text, std::nullopt);

    // The purpose and mode may also come as an object, and the mode itself as an object whose one
    // key is the name, with null as its value.
    auto object = purpose_mode_patch_from_json(*json::parse(R"({"purpose": "webhook", "mode": {"never_ask": null}})"));
    ASSERT_TRUE(object);
    EXPECT_EQ(object->mode, ConsentMode::never_ask);
    EXPECT_EQ(purpose_mode_patch_from_json(*json::parse(R"({"mode": "never_ask"})")).error().text(),
              "missing field `purpose`");
    EXPECT_NE(mode_from_json(*json::parse(R"("sometimes")")).error().text().find("unknown variant `sometimes`"),
              std::string::npos);
}

}  // namespace
}  // namespace tolvar::testing
