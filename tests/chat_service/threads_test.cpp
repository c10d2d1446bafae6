// Thread operations of the chat service over a real encrypted store and a
// real attachment folder: updates that write all or nothing, folders,
// deletion beside a running reply, the lists, file deletion and the
// window count.
#include <gtest/gtest.h>

#include <thread>

#include "chat/message_store.h"
#include "chat/tag_store.h"
#include "chat/service/worker.h"
#include "chat/thread_store.h"
#include "service_fixture.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using ThreadOps = ServiceFixture;

// Gives the plain reason of an InvalidChatOperation, and the full message of an error of another
// kind. A test that compares reasons then fails with readable text instead of reading through a
// null pointer.
std::string reason_of(const CoreError& e) {
    if (auto* r = e.as<errors::InvalidChatOperation>()) return r->reason;
    return e.message();
}

// One good update sets a known row. Four refused updates and one that fails inside the database
// follow, and the row is read once at the end, so a leak from any of the five shows there.
TEST_F(ThreadOps, AnUpdateWritesEveryFieldOrNone) {
    auto thread = store.thread("Plans");
    const auto before = store.sql_text("SELECT updated_at FROM thread WHERE id = '" + thread + "'");
    // Both stamps are compared as text. Without the pause they could fall on the same instant, and
    // the check below would fail although the update had written a new stamp.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cs::ThreadUpdate ok;
    // A title of blanks is accepted and stored as an empty one, not refused.
    ok.title = "  ";
    ok.pinned = true;
    // Tags are trimmed, and those that differ in case alone count as one, with the first spelling
    // kept: these three become Work and home.
    ok.tags = std::vector<std::string>{"Work", "work", " home "};
    ok.params = assistants::GenerationParams{0.5F, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 64};
    auto view = service->thread_update(thread, ok);
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(view->title, "");
    EXPECT_TRUE(view->pinned);
    EXPECT_EQ(view->tags, (std::vector<std::string>{"Work", "home"}));
    ASSERT_TRUE(view->params);
    EXPECT_EQ(view->params->max_tokens, 64u);
    EXPECT_NE(store.sql_text("SELECT updated_at FROM thread WHERE id = '" + thread + "'"), before);
    cs::ThreadUpdate no_assistant;
    // An empty id clears the assistant, while a field left unset changes nothing: the pin set
    // above is still there when the row is read at the end.
    no_assistant.assistant_id = "";
    auto cleared = service->thread_update(thread, no_assistant);
    ASSERT_TRUE(cleared) << cleared.error().message();
    EXPECT_FALSE(cleared->assistant_id);
    // The ifnull tells a real NULL from an empty string, which would read back as empty text
    // rather than none.
    EXPECT_EQ(store.sql_text("SELECT ifnull(assistant_id, 'none') FROM thread WHERE id = '" + thread + "'"), "none");

    struct Case {
        const char* name;
        cs::ThreadUpdate update;
        CoreError error;
    };
    // Puts a valid title and pin beside the one bad field of each case. If the service wrote those
    // two before it checked the rest, the title would read Changed and the pin would be off.
    auto with = [](auto f) {
        cs::ThreadUpdate u;
        u.title = "Changed";
        u.pinned = false;
        f(u);
        return u;
    };
    std::vector<std::string> many;
    // Makes t0 to t20, 21 tags and so one over the limit of 20. They are all different because
    // duplicates are merged, and merged ones could fall back under the limit.
    for (int i = 0; i < 21; ++i) many.push_back("t" + std::to_string(i));
    const std::vector<Case> cases = {
        {"too many tags", with([&](auto& u) { u.tags = many; }),
         errors::InvalidChatOperation{"A conversation can have at most 20 tags."}},
        {"a cloud model of no server", with([](auto& u) { u.model_ref = chat::ModelRefView::make("cloud:x", "m"); }),
         errors::CloudUnavailable{"Cloud models are not available in this build."}},
        {"bad parameters", with([](auto& u) { u.params = assistants::GenerationParams{6.0F}; }),
         errors::InvalidSetting{"thread.temperature", "must be between 0 and 5"}},
        {"no such assistant", with([](auto& u) { u.assistant_id = "nobody"; }), errors::UnknownAssistant{"nobody"}},
    };
    for (const auto& c : cases) {
        auto refused = service->thread_update(thread, c.update);
        ASSERT_FALSE(refused) << c.name;
        // Compares the whole error with its values, so a refusal for some other reason does not
        // pass.
        EXPECT_EQ(refused.error(), c.error) << c.name << ": " << refused.error().message();
    }
    // A failure at the tags, after the title and the pin were written.
    exec("CREATE TRIGGER no_tags BEFORE INSERT ON thread_tag BEGIN SELECT RAISE(ABORT, 'tags are off'); END");
    // This update passes the checks and fails in the database. RAISE(ABORT) undoes just the
    // statement that failed, so the title and pin written before it come back only if the whole
    // update is rolled back.
    auto failed = service->thread_update(thread, with([](auto& u) { u.tags = std::vector<std::string>{"new"}; }));
    ASSERT_FALSE(failed);
    // Reads the stored row itself, since a failed update returns no view to look at.
    auto row = store.thread_row(thread);
    EXPECT_EQ(row.title, "");
    EXPECT_TRUE(row.pinned);
    EXPECT_EQ(row.tags, (std::vector<std::string>{"Work", "home"}));
    // An update with no field set still has to name a thread that exists.
    EXPECT_FALSE(service->thread_update("no-such-thread", cs::ThreadUpdate{}));
}

TEST_F(ThreadOps, FoldersAreCheckedAndAnAbsentNameClearsThem) {
    auto thread = store.thread();
    // The longest name that is accepted; the first refused name below is one character longer.
    const std::string sixty_four(64, 'f');
    ASSERT_TRUE(service->thread_set_folder(thread, sixty_four));
    EXPECT_EQ(store.thread_row(thread).folder, sixty_four);
    for (const auto& [name, reason] : std::vector<std::pair<std::string, std::string>>{
             {std::string(65, 'f'), "That folder name is too long."},
             {"   ", "A folder needs a name."},
             {"a\tb", "That folder name cannot be used."}}) {
        auto refused = service->thread_set_folder(thread, name);
        ASSERT_FALSE(refused);
        EXPECT_EQ(reason_of(refused.error()), reason);
        // Checked after each refusal: a refused name must leave the folder as it was, neither
        // cleared nor cut to fit.
        EXPECT_EQ(store.thread_row(thread).folder, sixty_four);
    }
    // An absent name takes the chat out of its folder, while a name of blanks is refused above.
    // The two must not be treated alike.
    auto cleared = service->thread_set_folder(thread, std::nullopt);
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(cleared->folder);
}

// Two chats share one file and hold the same grant. Deleting the first must take what belongs to
// it alone and leave what the second still needs.
TEST_F(ThreadOps, AnIdleDeleteRemovesRowsFilesGrantsAndTheHotSlot) {
    auto thread = store.thread();
    auto other = store.thread();
    const auto own = stored_text("own.txt"), shared = stored_text("shared.txt");
    // The file that the planted record leads to. A delete that joined the record's path to the
    // attachment folder without checking it would remove this one.
    const fs::path canary = store.dir.path() / "canary";
    write_file(canary, "keep");
    // Builds the JSON a message stores for its attachments. Each id must exist, because the lookup
    // is dereferenced unchecked. A planted path adds one handmade record after the real ones.
    const auto list = [&](std::vector<std::string> ids, std::string planted = "") {
        json::Value out = json::Value::array();
        for (const auto& id : ids) out.push_back(chat::to_json(*attachments->get(id)));
        if (!planted.empty()) out.push_back(json::Value{{"id", "00aa"}, {"kind", "document"}, {"name", "x"}, {"bytes", 1},
                                                        {"mime", "text/plain"}, {"path", planted}});
        return json::dump(out);
    };
    store.run([&](db::Connection& c) -> Result<chat::Message> {
        chat::NewMessage m;
        m.content = "q";
        m.attachments_json = list({own, shared});
        auto first = TRY(chat::MessageStore(c).append(thread, std::nullopt, m));
        // A record leading out of its folder, which no write here makes,
        // planted as a store an older version wrote it.
        TRY(c.execute("UPDATE message SET attachments_json = ?2 WHERE id = ?1", first.id, list({own, shared}, "../canary")));
        // The second chat's message names the shared file alone, which is what must keep that file
        // on disk.
        m.attachments_json = list({shared});
        TRY(chat::MessageStore(c).append(other, std::nullopt, m));
        return first;
    });
    {
        // Grants are changed under their mutex. The block ends before the delete, so the delete
        // can take the same lock for itself.
        std::lock_guard lock(service->inner()->grants_mutex);
        service->inner()->grants.allow(thread, "calendar");
        service->inner()->grants.allow(other, "calendar");
    }
    // Sets the hot slot to the chat about to go; it must be empty afterwards, or it would still
    // name a deleted chat.
    service->inner()->hot_slot = cs::HotSlot{"m", thread, 4096};

    ASSERT_TRUE(service->thread_delete(thread));
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM thread WHERE id = '" + thread + "'"), "0");
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM message WHERE thread_id = '" + thread + "'"), "0");
    EXPECT_FALSE(fs::exists(attachments->folder() / own));
    EXPECT_TRUE(fs::exists(attachments->folder() / shared)) << "another chat still names it";
    EXPECT_EQ(read_file(canary), "keep");
    EXPECT_FALSE(service->inner()->grants.allowed(thread, "calendar"));
    EXPECT_TRUE(service->inner()->grants.allowed(other, "calendar"));
    EXPECT_FALSE(service->inner()->hot_slot);

    // Deleting the same chat again is an error that names the thread, not a silent success.
    auto missing = service->thread_delete(thread);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), CoreError(errors::UnknownThread{thread}));
}

// A waiting sensitive card of a chat's message, with the stored copy of its source.
void plant_card(ChatStore& store, const std::string& thread, const std::string& doc, const fs::path& copies) {
    // The card hangs on its chat through a chain: the candidate names the source document, and the
    // document's origin text ends in this message's id. None of the rows inserted below holds the
    // thread id.
    const auto message = store.add(thread, chat::Role::user, "My doctor says rest");
    // RETURNING makes the insert yield a row, which gives sql_text a value to read.
    store.sql_text("INSERT INTO source_document (id, content_hash, origin, corpus_class, sensitivity, state, "
                   "ingested_at) VALUES ('" + doc + "', 'h', 'photo in message " + message.id +
                   "', 'personal', 'p', 'ingested', 'x') RETURNING id");
    store.sql_text("INSERT INTO extraction_run (id, source_document_id, extractor_version, model_id, run_at, status) "
                   "VALUES ('r-" + doc + "', '" + doc + "', 'chat-instant-1', 'rules', 'x', 'completed') RETURNING id");
    // For a document called first the candidate is k-first and its run is r-first. The tests build
    // these ids again to find the rows.
    store.sql_text("INSERT INTO candidate (id, extraction_run_id, source_document_id, source_span, proposed_content, "
                   "state) VALUES ('k-" + doc + "', 'r-" + doc + "', '" + doc +
                   "', '0:1', 'My doctor says rest', 'pending') RETURNING id");
    // The copy's file name is the document id, so the row and the file can be matched.
    write_file(copies / doc, "a photo of the note");
}

// A sensitive card proposed from a chat is dropped with its chat, and so is
// the copy of its source kept in source-documents/.
TEST_F(ThreadOps, ADroppedSensitiveCardLeavesNoCopyAfterArchiveDeleteOrPurge) {
    const fs::path copies = store.dir.path() / "source-documents";
    fs::create_directories(copies);
    // A card of the chat's message, with its stored copy.
    const auto kept = store.thread();
    // This card belongs to a chat that is neither archived, deleted nor purged, so it shows
    // whether a drop reaches further than its own chat.
    plant_card(store, kept, "kept-card", copies);
    struct Case {
        std::string what;
        std::function<Result<>(const std::string&)> drop;
        bool others_stay = true;  // a purge drops every sensitive card still waiting
    };
    // The purge has to stay last. It removes the kept card as well, and a case after it would look
    // for that card's copy in vain. Archive and purge are wrapped because their service calls
    // return a value that the test does not need.
    const std::vector<Case> cases = {
        {"archive", [&](const std::string& id) -> Result<> {
             cs::ThreadUpdate update;
             update.archived = true;
             TRY(service->thread_update(id, update));
             return {};
         }},
        {"delete", [&](const std::string& id) { return service->thread_delete(id); }},
        {"purge", [&](const std::string& id) -> Result<> {
             // The purge takes private chats, so the chat is made private first, directly in its
             // row.
             store.sql_text("UPDATE thread SET private = 1 WHERE id = '" + id + "' RETURNING id");
             TRY(service->purge_private());
             return {};
         }, false},
    };
    for (const auto& c : cases) {
        const auto thread = store.thread();
        plant_card(store, thread, c.what + "-card", copies);
        auto dropped = c.drop(thread);
        ASSERT_TRUE(dropped) << c.what << ": " << dropped.error().message();
        // The candidate's row stays, marked rejected; what must go from the disk is the copy of
        // its source.
        EXPECT_EQ(store.sql_text("SELECT state FROM candidate WHERE id = 'k-" + c.what + "-card'"), "rejected") << c.what;
        EXPECT_FALSE(fs::exists(copies / (c.what + "-card"))) << c.what;
        EXPECT_EQ(fs::exists(copies / "kept-card"), c.others_stay) << c.what;
    }
}

// The purge drops the waiting cards in one transaction: a failure at the
// second card leaves the first one as it was, with its source and its copy.
TEST_F(ThreadOps, APurgeThatFailsAtTheSecondCardKeepsEveryCard) {
    const fs::path copies = store.dir.path() / "source-documents";
    fs::create_directories(copies);
    // Each card gets an ordinary chat of its own, so neither goes because its chat was purged;
    // they are dropped as cards still waiting.
    for (const std::string doc : {"first", "second"}) plant_card(store, store.thread(), doc, copies);
    // A private chat without a card, there so that the purge has one chat to remove and count.
    const auto hidden = store.thread();
    store.sql_text("UPDATE thread SET private = 1 WHERE id = '" + hidden + "' RETURNING id");
    // The WHEN clause limits the failure to k-second, so an update of k-first goes through and has
    // to be undone by the rollback.
    exec("CREATE TRIGGER second_card_fails BEFORE UPDATE ON candidate WHEN OLD.id = 'k-second' BEGIN "
         "SELECT RAISE(ABORT, 'the disk is full'); END");

    auto purged = service->purge_private();
    ASSERT_TRUE(purged) << "the card step only logs its failure: " << purged.error().message();
    // The result counts the chats removed; the cards are not part of it.
    EXPECT_EQ(*purged, 1u);
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM thread WHERE id = '" + hidden + "'"), "0")
        << "the private chat went before the cards";
    // Reads state and text in one go. A card that was half dropped would show another state, or a
    // dash where its text was wiped.
    EXPECT_EQ(store.sql_text("SELECT state || ':' || ifnull(proposed_content, '-') FROM candidate WHERE id = 'k-first'"),
              "pending:My doctor says rest");
    EXPECT_EQ(store.sql_text("SELECT state FROM source_document WHERE id = 'first'"), "ingested");
    // The audit entry of the first card must be rolled back too, or the log would tell of a drop
    // that did not last.
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM audit_event WHERE entity_id = 'k-first'"), "0");
    // A removed file does not come back with a rollback, so the copies may go only once the
    // transaction has been committed.
    EXPECT_TRUE(fs::exists(copies / "first"));
}

// Two replies are held open at the same time. The ordinary chat refuses to be deleted, while the
// private one accepts, is stopped and then goes.
TEST_F(ThreadOps, MidReplyANormalChatIsKeptAndAPrivateOneGoesWhenItsReplyStops) {
    // Holds the worker back so that the replies are still running when the deletes arrive. Without
    // it a reply could end first and the refusal would not happen.
    worker->block(true);
    auto normal = store.thread();
    ASSERT_TRUE(send(request(normal)));
    auto refused = service->thread_delete(normal);
    ASSERT_FALSE(refused);
    EXPECT_EQ(reason_of(refused.error()), "this chat is still writing a reply; stop it first");
    EXPECT_TRUE(service->thread_is_streaming(normal));

    // The last argument makes the chat private.
    auto made = service->thread_create(std::nullopt, std::nullopt, true);
    ASSERT_TRUE(made);
    ASSERT_TRUE(send(request(made->id)));
    // Success here means that the delete was accepted. The rows go later, on another thread, so
    // the test has to wait for them.
    ASSERT_TRUE(service->thread_delete(made->id));
    // Stopped, and deleted by the reply thread once its reply has ended.
    eventually([&] { return store.sql_text("SELECT COUNT(*) FROM thread WHERE id = '" + made->id + "'") == "0"; });
    // The wait gives no verdict of its own here, so the count is checked again.
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM thread WHERE id = '" + made->id + "'"), "0");
    EXPECT_TRUE(service->thread_is_streaming(normal)) << "the other chat's reply goes on";
    worker->open();
    // With the worker open the ordinary reply runs to its end, and its chat must still be there:
    // the refused delete was not kept for later.
    ASSERT_TRUE(settle());
    EXPECT_EQ(store.sql_text("SELECT COUNT(*) FROM thread WHERE id = '" + normal + "'"), "1");
}

// Covers two moments at which a deletion can overtake a send: while the thread is marked as being
// deleted, and after its rows are gone. Both must give UnknownThread.
TEST_F(ThreadOps, AReplyRegisteringAfterADeletionsCheckIsRefused) {
    auto thread = store.thread();
    auto u = store.add(thread, chat::Role::user, "q");
    auto a = store.add(thread, chat::Role::assistant, "", u.id);
    {
        // The deletion has checked and marked the thread, its rows not yet gone.
        std::lock_guard lock(service->inner()->streams_mutex);
        // The mark is set under the streams mutex, and the lock is released before prepare_reply
        // is called, so that call can take it.
        service->inner()->deleting.insert(thread);
    }
    auto marked = service->prepare_reply(u.id, a, "q", {}, {}, {}, {}, {});
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error(), CoreError(errors::UnknownThread{thread}));
    {
        std::lock_guard lock(service->inner()->streams_mutex);
        // The mark is taken away so that the second refusal can come from the missing rows alone.
        service->inner()->deleting.erase(thread);
    }
    // The rows went after the send stored its turn, before it registered.
    store.run([&](db::Connection& c) { return chat::ThreadStore(c).delete_thread(thread); });
    auto gone = service->prepare_reply(u.id, a, "q", {}, {}, {}, {}, {});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), CoreError(errors::UnknownThread{thread}));
    // A refused reply must not stay registered, or the service would go on reporting a reply that
    // nobody will finish. The worker must not have been asked either.
    EXPECT_FALSE(service->any_reply_running());
    EXPECT_EQ(worker->runs.load(), 0);
}

TEST_F(ThreadOps, ListsSearchesAndTheArchive) {
    auto older = store.thread("Older");
    auto pinned = store.thread("Pinned");
    auto archived = store.thread("Filed away");
    auto hidden = service->thread_create(std::nullopt, std::nullopt, true);
    ASSERT_TRUE(hidden);
    cs::ThreadUpdate pin;
    pin.pinned = true;
    pin.tags = std::vector<std::string>{"Trips"};
    ASSERT_TRUE(service->thread_update(pinned, pin));
    cs::ThreadUpdate file;
    file.archived = true;
    ASSERT_TRUE(service->thread_update(archived, file));
    // Three matching messages in each chat would list it three times if the search returned a row
    // per message. The private chat gets the same text, so its absence is not for want of a match.
    for (const auto& t : {older, archived, hidden->id})
        for (int i = 0; i < 3; ++i) store.add(t, chat::Role::user, "zebra crossing " + std::to_string(i));

    // Takes the ids in the order of the list. It dereferences the result unchecked, so the call
    // passed in must have succeeded.
    auto ids = [](const Result<std::vector<chat::ThreadView>>& views) {
        std::vector<std::string> out;
        for (const auto& v : *views) out.push_back(v.id);
        return out;
    };
    auto plain = service->threads_list_tagged(std::nullopt, std::nullopt);
    ASSERT_TRUE(plain);
    // The plain list has the pinned chat first and leaves out both the archived and the private
    // one.
    EXPECT_EQ(ids(plain), (std::vector<std::string>{pinned, older}));
    // A query of blanks counts as no query and gives the plain list.
    EXPECT_EQ(ids(service->threads_list_tagged("  ", std::nullopt)), ids(plain));
    // The tag filter ignores case and outer blanks, so this finds the chat tagged Trips.
    EXPECT_EQ(ids(service->threads_list_tagged(std::nullopt, " TRIPS ")), std::vector<std::string>{pinned});
    EXPECT_EQ(ids(service->threads_archived()), std::vector<std::string>{archived});
    auto found = ids(service->threads_list_tagged("zebra", std::nullopt));
    // Both sides are sorted because the test makes no claim about the order of search results.
    std::sort(found.begin(), found.end());
    auto expected = std::vector<std::string>{older, archived};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected) << "each thread once, archived found, private never";
}

// A file becomes bound once a sent message names it; until then it can be deleted freely.
TEST_F(ThreadOps, AFileAMessageUsesStaysAndAnUnsentOneGoes) {
    auto thread = store.thread();
    const auto sent = stored_text("sent.txt"), unsent = stored_text("unsent.txt");
    auto r = request(thread);
    r.attachment_ids = {sent};
    ASSERT_TRUE(send(r));
    ASSERT_TRUE(settle());
    auto used = service->attachment_delete(sent);
    ASSERT_FALSE(used);
    EXPECT_EQ(reason_of(used.error()), "a message already uses this file");
    EXPECT_TRUE(fs::exists(attachments->folder() / sent));
    ASSERT_TRUE(service->attachment_delete(unsent));
    EXPECT_FALSE(fs::exists(attachments->folder() / unsent));
    // The file is gone by now, so a second delete reports the missing id.
    auto missing = service->attachment_delete(unsent);
    ASSERT_FALSE(missing);
    EXPECT_EQ(reason_of(missing.error()), "no attachment " + unsent);
    // A send naming the removed file stores nothing.
    r.attachment_ids = {unsent};
    EXPECT_FALSE(send(r));
}

// Each expected sum is built from the text's estimate plus 8 for every message or block, so a
// change to either shows which part moved.
TEST_F(ThreadOps, TheWindowCountsMessagesTheDraftsFilesTheSystemTextAndTheDraft) {
    auto thread = store.thread();
    auto usage = service->context_usage(thread, "");
    ASSERT_TRUE(usage) << usage.error().message();
    // An empty draft has no text to count but still costs the 8 of a message.
    EXPECT_EQ(usage->used, 8u);
    // The window, and what the conversation may take of it: the window less
    // the answer's room, as the turn's budget is.
    EXPECT_EQ(usage->limit, 4096u);
    EXPECT_EQ(usage->budget, 4096u - cs::default_max_tokens(4096));
    // Ten characters at four to a token round up to 3, and the draft's own 8 makes 11.
    EXPECT_EQ(service->context_usage(thread, "0123456789")->used, 3u + 8);

    // The system prompt is empty on purpose: choosing this assistant still adds 8, which takes the
    // empty draft from 8 to 16.
    exec("INSERT INTO assistant (id, name, system_prompt, builtin, created_at, updated_at) VALUES "
         "('quiet', 'Quiet', '', 0, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    store.run([&](db::Connection& c) { return chat::ThreadStore(c).set_assistant(thread, "quiet"); });
    EXPECT_EQ(service->context_usage(thread, "")->used, 16u);

    const std::string text(400, 'x');  // 100 tokens by the estimate
    const auto file = stored_text("notes.txt", text);
    // The file adds its 100 tokens and 8 of its own, 124 in all with the 16 from before.
    EXPECT_EQ(service->context_usage(thread, "", {file})->used, 16u + 100 + 8);
    // Four characters make exactly one token, the 1 in the sum further down.
    auto r = request(thread, "abcd");
    r.attachment_ids = {file};
    ASSERT_TRUE(send(r));
    ASSERT_TRUE(settle());
    // The question and the answer, as the next turn sends them: an earlier
    // question's text file goes with that question only.
    const auto answer = store.sql_text("SELECT content FROM message WHERE role = 'assistant'");
    // The question counts 1 + 8 and the answer its estimate + 8, on top of the 16. The 108 of the
    // file are no longer in the sum.
    EXPECT_EQ(service->context_usage(thread, "")->used, 16u + (1 + 8) + (cs::estimate_tokens(answer) + 8));
    // A draft past the budget reads full, never past it: the turn would fold the rest.
    EXPECT_EQ(service->context_usage(thread, std::string(40'000, 'y'))->used, usage->budget);
    // A chat not yet made counts its draft alone, in the same window.
    auto fresh = service->context_usage("", "0123456789");
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_EQ(fresh->used, 3u + 8);
    EXPECT_EQ(fresh->limit, usage->limit);
    // An empty id stands for a chat not yet made, but an id that names no thread is an error.
    auto unknown = service->context_usage("no-such-thread", "");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), CoreError(errors::UnknownThread{"no-such-thread"}));
}

}  // namespace
}  // namespace tolvar::testing
