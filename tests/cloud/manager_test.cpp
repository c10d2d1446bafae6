/*
 * Exercises how the Manager adds, changes, removes and reads back servers, and checks each place
 * where a server leaves something behind: the stored JSON list, other settings, the keyring, the
 * provider registry and the permission ledger. Most calls go through conn, which lends them a
 * database connection, and errors are compared as text through reason_of. The stored list is also
 * read and damaged with plain SQL, which reaches states the Manager itself would refuse to write.
 */
#include <gtest/gtest.h>

#include "cloud/cloud_fixture.h"
#include "settings/view.h"

namespace tolvar::providers::cloud {
namespace {

// A refused field becomes its key and reason, as in "id: no such server". Any other error is led
// by its kind, so an unexpected failure shows up in the mismatch.
std::string reason_of(const CoreError& e) {
    if (const auto* s = e.as<errors::InvalidSetting>()) return s->key + ": " + s->reason;
    return std::string(e.kind()) + ": " + e.message();
}

struct Servers : CloudFixture {
    Manager m = manager();

    void TearDown() override {
        // These are the ids under which the tests here may leave a token. A test that saves one
        // under a new id has to add that id to the list.
        for (const auto& id : {"lab", "home-lab", "home-lab-2", "home-lab-3", "other"})
            (void)keyring->remove(token_key(id));
        CloudFixture::TearDown();
    }
    // Passing another Manager runs the same form through it, for example one without a keyring.
    // Null means the fixture's own.
    Result<ProviderView> add(NewProvider form, Manager* with = nullptr) {
        return conn([&](db::Connection& c) { return (with ? *with : m).add(c, form); });
    }
    NewProvider form(std::string label, std::optional<std::string> token = std::nullopt,
                     std::string url = "http://127.0.0.1:9/v1", std::vector<std::string> models = {"m"}) {
        return {std::move(label), std::move(token), std::move(url), std::move(models)};
    }
    // Reads the raw column instead of going through the settings store, so a damaged value comes
    // back exactly as it stands. A missing row and a failed query give different markers.
    std::string stored() {
        auto text = conn([](db::Connection& c) -> Result<std::string> {
            auto v = c.query_value<std::string>("SELECT value_json FROM setting WHERE key = 'cloud_providers'");
            if (!v) return std::unexpected(CoreError(v.error()));
            return v->value_or("<none>");
        });
        return text ? *text : "<error>";
    }
    void exec_sql(std::string_view sql) { exec(sql); }
};

TEST_F(Servers, AddStoresTheEntryWithoutItsTokenAndTheTokenInTheKeyring) {
    // The spaces around the label and the token are there to be trimmed: the keyring must hold
    // K3y-1 without them.
    auto view = add(form(" Home Lab ", " K3y-1 "));
    ASSERT_TRUE(view) << reason_of(view.error());
    EXPECT_EQ(view->entry.id, "home-lab");
    EXPECT_EQ(view->entry.label, "Home Lab");
    EXPECT_TRUE(view->has_token);
    EXPECT_EQ(view->token_state, TokenState::saved);
    const std::string json = stored();
    // Only the start is compared, because the time of adding follows and changes with each run.
    EXPECT_TRUE(json.starts_with(R"([{"id":"home-lab","label":"Home Lab","baseUrl":"http://127.0.0.1:9/v1","models":["m"],"enabled":true,"addedMs":)"))
        << json;
    // Searches for part of the token, so a trimmed or an untrimmed copy in the settings would both
    // be found.
    EXPECT_EQ(json.find("K3y"), std::string::npos);
    EXPECT_EQ(keyring->get("provider-key:home-lab").value(), std::optional<std::string>("K3y-1"));
    EXPECT_TRUE(registry->get("cloud:home-lab"));
    auto listed = providers_list_json({*view}).dump();
    EXPECT_TRUE(listed.ends_with(R"(,"hasToken":true,"tokenState":"saved","answered":false}]})")) << listed;
}

TEST_F(Servers, IdsFromLabelsAndEveryRefusedField) {
    // The fallback id provider is taken as well, so labels with nothing usable in them must move
    // on to a number.
    const std::vector<CloudProviderConfig> taken = {{"home-lab", "", "", {}, true, 0}, {"home-lab-2", "", "", {}, true, 0},
                                                    {"provider", "", "", {}, true, 0}};
    // Home-Lab becomes home-lab, which is taken, as is home-lab-2, so it gets home-lab-3. Labels
    // with no ASCII letters or digits fall back to provider and then provider-2. Local does the
    // same although no entry holds that id. Forty letters are cut to 26. With 25 letters, then !
    // and x, the cut would end on a dash, which is dropped, leaving 25. A run of separators gives
    // one dash.
    for (auto [label, want] : std::vector<std::pair<std::string, std::string>>{
             {"My Lab Server!", "my-lab-server"}, {"Home-Lab", "home-lab-3"}, {"!!!", "provider-2"},
             {"Local", "provider-2"}, {"\xD0\x9C\xD0\xBE\xD0\xB9", "provider-2"}, {std::string(40, 'Q'), std::string(26, 'q')},
             {std::string(25, 'a') + "!x", std::string(25, 'a')}, {"a__b", "a-b"}})
        EXPECT_EQ(id_from_label(label, taken), want) << label;

    // Holds the name that the first case below repeats in lower case, so the comparison of labels
    // must ignore case.
    ASSERT_TRUE(add(form("Home Lab")));
    // 61 letters is one over the limit, and a label of spaces is empty once trimmed. The same
    // reason covers U+0085, a control character of two bytes in UTF-8, and invisible characters
    // such as the right-to-left override and the zero-width space.
    const std::string label_reason = "label: must be 1-60 characters with no control characters";
    const std::string url_reason = "baseUrl: Use https://. Plain http:// is allowed only for this computer or a server on your own network.";
    // One reason serves for every bad model name, so it also answers an empty name, one of 129
    // letters, and a..b, whose characters are all allowed.
    const std::string model_reason = "models: names may use only letters, digits and . _ - : /";
    // Outer spaces are trimmed, so only the inner one in abc def is at fault. The delete character
    // 0x7F and the two bytes of an accented letter fall outside visible ASCII.
    const std::string token_reason_text = "token: must be non-empty visible ASCII with no spaces";
    struct Case { NewProvider f; std::string want; };
    // The label with U+0085 is written as two joined literals, because a b straight after \x85
    // would be read as one more hex digit.
    const std::vector<Case> cases = {
        {form("home lab"), "label: a server with this name already exists"},
        {form(std::string(61, 'x')), label_reason},
        {form("   "), label_reason},
        {form("a\tb"), label_reason},
        {form("a\xC2\x85" "b"), label_reason},
        {form("Evil\u202eName"), label_reason},
        {form("Ann\u200dMarie"), label_reason},
        {form("In\u200bvisible"), label_reason},
        {form("w", std::nullopt, "http://203.0.113.5/v1"), url_reason},
        {form("w", std::nullopt, "https://u@10.0.0.1"), "baseUrl: must be a plain address with no user, query or fragment"},
        {form("w", std::nullopt, "http://10.0.0.1:70000"), "baseUrl: That address is not on your own network."},
        {form("w", std::nullopt, "http://127.0.0.1:9", {"a..b"}), model_reason},
        {form("w", std::nullopt, "http://127.0.0.1:9", {"a b"}), model_reason},
        {form("w", std::nullopt, "http://127.0.0.1:9", {""}), model_reason},
        {form("w", std::nullopt, "http://127.0.0.1:9", {std::string(129, 'm')}), model_reason},
        {form("w", " abc def "), token_reason_text},
        {form("w", "t\x7f"), token_reason_text},
        {form("w", "t\xC3\xA9"), token_reason_text},
    };
    // Compared again after the loop, to show that none of the refused forms changed the stored
    // list.
    const std::string before = stored();
    for (const auto& c : cases) {
        auto got = add(c.f);
        ASSERT_FALSE(got) << c.f.label;
        EXPECT_EQ(reason_of(got.error()), c.want) << c.f.label;
    }
    EXPECT_EQ(stored(), before);
    // Shows that the punctuation named in the reason is accepted, and that the refused forms did
    // not use up the label w.
    EXPECT_TRUE(add(form("w", std::nullopt, "http://127.0.0.1:9", {"llama3:8b/instruct-q4_K_M"})));
    // Some refused forms carried a token for this same id, and none of them may have reached the
    // keyring.
    EXPECT_EQ(keyring->get("provider-key:w").value(), std::nullopt);
}

TEST_F(Servers, WithoutASecretStoreOnlyTokenlessServersAreAdded) {
    Manager bare = manager(false);
    // A token of spaces counts as no token, so this add succeeds without a keyring.
    EXPECT_TRUE(add(form("Lab", "   "), &bare));
    auto with_token = add(form("Other", "K"), &bare);
    ASSERT_FALSE(with_token);
    EXPECT_EQ(reason_of(with_token.error()), "token: there is no safe place to keep a token on this device");
    // The empty token matters here: with a keyring a blank token clears the saved one, but without
    // a keyring even that is refused.
    for (std::string_view token : {"K", ""}) {
        auto set = conn([&](db::Connection& c) { return bare.set_token(c, "lab", token); });
        ASSERT_FALSE(set);
        EXPECT_EQ(reason_of(set.error()), "token: there is no safe place to keep a token on this device");
    }
}

TEST_F(Servers, ANewAuthorityForgetsTheTokenAndTheRejectedMark) {
    ASSERT_TRUE(add(form("Lab", "K", "https://10.0.0.5/v1")));
    // Sets the mark directly in the settings, so no server has to turn a token down first.
    auto mark = [&] { return conn([](db::Connection& c) { return settings::SettingsStore(c).set_cloud_key_rejected("lab", true); }); };
    ASSERT_TRUE(mark());
    auto save = [&](std::string url) {
        // Starts from the stored entry and changes only its address, so whatever is lost
        // afterwards is due to the new address.
        return conn([&](db::Connection& c) -> Result<ProviderView> {
            auto e = m.config_of(c, "lab");
            if (!e) return std::unexpected(e.error());
            e->base_url = url;
            return m.save(c, *e);
        });
    };
    auto same = save("http://10.0.0.5/api");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->token_state, TokenState::rejected);
    EXPECT_TRUE(same->has_token);
    auto moved = save("https://10.0.0.5:8443/v1");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->token_state, TokenState::none);
    EXPECT_EQ(keyring->get("provider-key:lab").value(), std::nullopt);

    auto set = conn([&](db::Connection& c) { return m.set_token(c, "lab", " N "); });
    ASSERT_TRUE(set);
    EXPECT_EQ(set->token_state, TokenState::saved);
    // A blank token is a request to clear, not a refused value, so the call succeeds and the entry
    // is left without one.
    auto cleared = conn([&](db::Connection& c) { return m.set_token(c, "lab", "  "); });
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(cleared->has_token);
    auto unknown = conn([&](db::Connection& c) { return m.set_token(c, "nope", "K"); });
    EXPECT_EQ(reason_of(unknown.error()), "id: no such server");
}

TEST_F(Servers, RemoveClearsEveryTraceAndTheHostsPermissionWithItsLastEntry) {
    ASSERT_TRUE(add(form("Lab", "K", "http://127.0.0.1:9/v1")));
    ASSERT_TRUE(add(form("Other", std::nullopt, "http://127.0.0.1:10/v1")));
    // Writes by hand each setting that can refer to lab, so that the removal has something to
    // clear in all of them.
    ASSERT_TRUE(conn([](db::Connection& c) -> Result<> {
        settings::SettingsStore s(c);
        if (auto r = s.set_default_model("cloud:lab/m"); !r) return r;
        if (auto r = s.set_cloud_profile_ok("lab", true); !r) return r;
        return s.set_cloud_key_rejected("lab", true);
    }));
    // remove takes the database itself, not a connection, so it is called outside conn.
    ASSERT_TRUE(m.remove(*db, "lab"));
    auto left = conn([](db::Connection& c) -> Result<std::tuple<std::optional<std::string>, std::vector<std::string>, std::vector<std::string>>> {
        settings::SettingsStore s(c);
        return std::tuple{s.default_model().value(), s.cloud_profile_ok().value(), s.cloud_key_rejected().value()};
    });
    ASSERT_TRUE(left);
    EXPECT_EQ(std::get<0>(*left), std::nullopt);
    EXPECT_TRUE(std::get<1>(*left).empty());
    EXPECT_TRUE(std::get<2>(*left).empty());
    EXPECT_FALSE(registry->get("cloud:lab"));
    EXPECT_EQ(keyring->get("provider-key:lab").value(), std::nullopt);
    EXPECT_TRUE(ledger->has_grant("127.0.0.1", network::NetPurpose::cloud_provider).value()) << "another entry uses it";
    // This default belongs to no cloud server, so removing the last one must leave it alone.
    ASSERT_TRUE(conn([](db::Connection& c) { return settings::SettingsStore(c).set_default_model("local/x"); }));
    ASSERT_TRUE(m.remove(*db, "other"));
    EXPECT_FALSE(ledger->has_grant("127.0.0.1", network::NetPurpose::cloud_provider).value());
    EXPECT_EQ(conn([](db::Connection& c) { return settings::SettingsStore(c).default_model(); }).value(),
              std::optional<std::string>("local/x"));
    // Removing an id that was never there succeeds, so a repeated removal does no harm.
    EXPECT_TRUE(m.remove(*db, "never-was"));
}

TEST_F(Servers, AnUnreadableListReadsAsNoServersAndARefusedAddressIsListedOff) {
    ASSERT_TRUE(add(form("Lab")));
    ASSERT_TRUE(add(form("Other", std::nullopt, "https://10.0.0.8")));
    // The host joined the AI-service list since it was stored.
    exec_sql(R"(UPDATE setting SET value_json = replace(value_json, 'https://10.0.0.8', 'https://api.mistral.ai') WHERE key = 'cloud_providers')");
    auto views = conn([&](db::Connection& c) { return m.provider_views(c); });
    ASSERT_TRUE(views);
    ASSERT_EQ(views->size(), 2u);
    EXPECT_TRUE((*views)[0].entry.enabled);
    EXPECT_EQ((*views)[1].entry.id, "other");
    // The stored text still says enabled, since only the address was replaced. Off is worked out
    // when the list is read, and the entry stays visible so that it can be removed.
    EXPECT_FALSE((*views)[1].entry.enabled);
    EXPECT_FALSE(conn([&](db::Connection& c) { return m.state(c, "other"); }).value());
    // Both are taken out of the registry so that load starts afresh. It then counts lab alone,
    // because the refused address is not loaded.
    registry->unregister("cloud:lab");
    registry->unregister("cloud:other");
    EXPECT_EQ(conn([&](db::Connection& c) { return m.load(c); }).value(), 1u);
    EXPECT_TRUE(m.remove(*db, "other"));

    // The list turns unreadable with lab's token and refusal still stored.
    ASSERT_TRUE(keyring->set(token_key("lab"), "old-lab-token"));
    ASSERT_TRUE(conn([](db::Connection& c) { return settings::SettingsStore(c).set_cloud_key_rejected("lab", true); }));
    // One entry without its label makes the whole list unreadable, so from here each reader must
    // act as if there were no servers, without failing.
    exec_sql(R"(UPDATE setting SET value_json = '[{"id":"lab"}]' WHERE key = 'cloud_providers')");
    const std::string damaged = stored();
    EXPECT_EQ(conn([&](db::Connection& c) { return m.load(c); }).value(), 0u);
    EXPECT_FALSE(conn([&](db::Connection& c) { return m.state(c, "lab"); }).value());
    EXPECT_TRUE(conn([&](db::Connection& c) { return m.provider_views(c); }).value().empty());
    EXPECT_EQ(conn([&](db::Connection& c) -> Result<std::optional<std::string>> { return m.label_of(c, "lab"); }).value(),
              std::nullopt);
    // A failed load gives a marker instead of an empty list, so it cannot pass for a page with
    // nothing to report.
    auto unreadable = [&] {
        auto page = conn([](db::Connection& c) { return settings::SettingsView::load(c); });
        return page ? page->unreadable : std::vector<std::string>{"<error>"};
    };
    auto named = unreadable();
    ASSERT_EQ(named.size(), 1u) << "the settings page says the list is back to none";
    EXPECT_TRUE(named[0].starts_with("cloudProviders: ")) << named[0];
    EXPECT_NE(named[0].find("the stored value cannot be read: missing field `label`"), std::string::npos) << named[0];
    // Writing the empty list it was read as would destroy text that might still be repaired, so
    // the damaged value must stay as it is.
    EXPECT_TRUE(m.remove(*db, "other"));
    EXPECT_EQ(stored(), damaged) << "a removal that takes nothing out writes nothing";

    // An add starts the new list the page announced, and the new server owns
    // nothing the old one left under the same id.
    auto fresh = add(form("Lab", std::nullopt, "http://127.0.0.1:10/v1"));
    ASSERT_TRUE(fresh) << reason_of(fresh.error());
    EXPECT_EQ(fresh->entry.id, "lab");
    // A token and a rejected mark were stored under this id above. The add has to clear both, or
    // the new server at another address would be sent the old one's token.
    EXPECT_FALSE(fresh->has_token);
    EXPECT_EQ(fresh->token_state, TokenState::none);
    EXPECT_EQ(keyring->get(token_key("lab")).value(), std::nullopt);
    EXPECT_TRUE(stored().starts_with(R"([{"id":"lab","label":"Lab","baseUrl":"http://127.0.0.1:10/v1")")) << stored();
    // Once the add has written a readable list, the notice on the settings page is gone.
    EXPECT_TRUE(unreadable().empty());
}

TEST_F(Servers, StateNamesTheHostAndTheReasonItCannotAnswer) {
    // The mixed case is deliberate: the host that state reports must come back in lower case.
    ASSERT_TRUE(add(form("Lab", std::nullopt, "http://LocalHost:9/v1")));
    // No token was saved for this entry, so the mark alone must be enough to make it unusable.
    ASSERT_TRUE(conn([](db::Connection& c) { return settings::SettingsStore(c).set_cloud_key_rejected("lab", true); }));
    auto st = conn([&](db::Connection& c) { return m.state(c, "lab"); });
    ASSERT_TRUE(st && *st);
    EXPECT_EQ((*st)->host, "localhost");
    EXPECT_EQ((*st)->unusable_reason(), "Lab did not accept the saved token. Save a token again in Settings.");
    auto off = conn([&](db::Connection& c) -> Result<ProviderView> {
        auto e = m.config_of(c, "lab");
        e->enabled = false;
        return m.save(c, *e);
    });
    ASSERT_TRUE(off);
    // The rejected mark is still set, so being turned off is the reason that wins when both apply.
    EXPECT_EQ(conn([&](db::Connection& c) { return m.state(c, "lab"); }).value()->unusable_reason(), "Lab is turned off.");
    auto provider = registry->get("cloud:lab");
    ASSERT_TRUE(provider) << "a switched-off server stays registered";
    // The entry still lists the model m, but a server that is off must offer none.
    EXPECT_TRUE((*provider)->models().value().empty());
}

}  // namespace
}  // namespace tolvar::providers::cloud
