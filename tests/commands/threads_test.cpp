// The thread, attachment and preset commands through the real app over
// the headless transport, on a real encrypted store; the engine program
// answers on the tiny model where a reply is needed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "support/tiny_model.h"
#include "support/tool_run.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
using ThreadCommands = RunningApp;

// Builds the whole refusal object that the tests compare against. Equality covers the full object,
// so a refusal that gains or loses a field fails here as well as one that is worded differently.
json::Value reason(std::string_view kind, std::string_view text) {
    return json::Value{{"kind", kind}, {"reason", text}};
}
json::Value not_possible(std::string_view text) { return reason("invalid_chat_operation", text); }

// Keeps the order of the list, which the pinned-first checks rely on. Where the order of hits is
// not part of the check, the caller sorts the result itself.
std::vector<std::string> ids_of(const json::Value& list) {
    std::vector<std::string> out;
    for (const auto& t : list) out.push_back(t["id"]);
    return out;
}

// One long scenario over a single store: the four chats made at the top are used to the end, so a
// later expectation rests on the state that earlier steps left behind. Inserting a step can change
// what the lists below must return.
TEST_F(ThreadCommands, ListsUpdatesFoldersPresetsAndTheirRefusals) {
    start();
    auto made = ok("chat_thread_create");
    EXPECT_EQ(made["assistantId"], "tolvar");
    EXPECT_EQ(made["title"], "");
    EXPECT_EQ(made["private"], false);
    EXPECT_TRUE(made["modelRef"].is_null());
    const std::string plain = made["id"];
    const std::string pinned = ok("chat_thread_create")["id"];
    const std::string archived = ok("chat_thread_create")["id"];
    // The private chat later gets the same matching messages as two of the others, so its absence
    // from the search shows the effect of privacy and not the lack of a hit.
    const std::string hidden = ok("chat_thread_create", {{"private", true}})["id"];

    // Arguments are decoded before anything else, the gate included.
    struct Bad {
        std::string command;
        json::Value args;
        // Compared with the whole refusal value: a decoding failure crosses as a bare string,
        // while the refusals further down are objects with a kind.
        std::string text;
    };
    // The preset case needs the explicit array calls. A brace list that holds one pair of strings
    // would become the object {"a":"b"}, as in the argument lists here, and the command would not
    // see a preset given as a sequence of two elements where three are expected.
    const std::vector<Bad> bad = {
        {"chat_thread_update", json::Value::object(), "invalid args `id` for command `chat_thread_update`: command chat_thread_update missing required key id"},
        {"chat_thread_update", {{"id", plain}, {"pinned", "yes"}},
         "invalid args `pinned` for command `chat_thread_update`: invalid type: string \"yes\", expected a boolean"},
        {"chat_set_chat_pack", {{"presets", json::Value::array({json::Value::array({"a", "b"})})}},
         "invalid args `presets` for command `chat_set_chat_pack`: invalid length 2, expected struct ReplyPreset with 3 elements"},
        {"chat_set_model", {{"threadId", plain}},
         "invalid args `modelRef` for command `chat_set_model`: command chat_set_model missing required key modelRef"},
    };
    for (const auto& b : bad) EXPECT_EQ(refused(b.command, b.args), b.text) << b.command << " " << b.args;

    // Sends untidy values to see them normalised: the title loses its outer spaces, and the three
    // tags become two, because Travel and travel count as one and the first spelling stays. Norway
    // was sent last but comes back first.
    auto updated = ok("chat_thread_update", {{"id", pinned},
                                             {"title", "  Trip to Oslo  "},
                                             {"pinned", true},
                                             {"tags", {"Travel", "travel", "Norway"}},
                                             {"params", {{"temperature", 0.5}, {"maxTokens", 64}}}});
    EXPECT_EQ(updated["title"], "Trip to Oslo");
    EXPECT_EQ(updated["tags"], json::Value({"Norway", "Travel"}));
    EXPECT_EQ(updated["params"]["maxTokens"], 64);
    EXPECT_EQ(updated["params"]["seed"], nullptr);
    // A title of nothing but spaces is stored as empty, unlike a folder name, which is refused
    // below. The row is kept in full because two later checks compare against it.
    auto blank = ok("chat_thread_update", {{"id", plain}, {"title", "  "}});
    EXPECT_EQ(blank["title"], "");
    // Not a strict comparison, since both calls can fall on the same clock value.
    EXPECT_GE(blank["updatedAt"].get<std::int64_t>(), made["updatedAt"].get<std::int64_t>());
    EXPECT_EQ(ok("chat_thread_update", {{"id", archived}, {"archived", true}})["archived"], true);
    EXPECT_EQ(ok("chat_thread_update", {{"id", plain}}), blank) << "only the id: nothing changes";

    // These arguments decode cleanly, so the refusal comes from checking the values: a number out
    // of range, an assistant that does not exist and a chat that does not exist. Each has its own
    // kind and names what was wrong.
    EXPECT_EQ(refused("chat_thread_update", {{"id", plain}, {"params", {{"temperature", 9}}}}),
              invalid_setting("thread.temperature", "must be between 0 and 5"));
    EXPECT_EQ(refused("chat_thread_update", {{"id", plain}, {"assistantId", "nobody"}}),
              (json::Value{{"assistant_id", "nobody"}, {"kind", "unknown_assistant"}}));
    EXPECT_EQ(refused("chat_thread_update", {{"id", "no-such"}, {"title", "x"}}),
              (json::Value{{"kind", "unknown_thread"}, {"thread_id", "no-such"}}));

    // The longest folder name that is accepted. The next check adds one character, 65, and is
    // refused, so the two together pin the limit from both sides.
    const std::string name64(64, 'f');
    EXPECT_EQ(ok("chat_set_folder", {{"threadId", plain}, {"folder", name64}})["folder"], name64);
    EXPECT_EQ(refused("chat_set_folder", {{"threadId", plain}, {"folder", std::string(65, 'f')}}),
              not_possible("That folder name is too long."));
    EXPECT_EQ(refused("chat_set_folder", {{"threadId", plain}, {"folder", "   "}}), not_possible("A folder needs a name."));
    // Leaving the folder out clears it. This differs from chat_thread_update, where a key left out
    // leaves the field as it was.
    EXPECT_TRUE(ok("chat_set_folder", {{"threadId", plain}})["folder"].is_null());

    // Messages to search: many hits in one chat, one archived, one private.
    auto add = run_tool(fmt::format(
        "sql {} {}", shell_quote(data().string()),
        shell_quote(fmt::format("INSERT INTO message (id, thread_id, role, content, created_at) SELECT lower(hex(randomblob(16))), "
                                "t.id, 'user', 'our oslo trip, day ' || d.n, '2026-01-01T00:00:00Z' FROM thread t, "
                                "(SELECT 1 AS n UNION SELECT 2 UNION SELECT 3) d WHERE t.id IN ('{}', '{}', '{}')",
                                pinned, archived, hidden))));
    // The insert joins three chats with the days 1 to 3, so nine messages are written, three
    // matching ones for each chat, and none for the plain one. Without these rows the search
    // checks below would mean nothing, so the test stops here on failure.
    ASSERT_EQ(add.status, 0) << add.text;

    // The lists: pinned first, tags in any case, the archive, search, never private.
    EXPECT_EQ(ids_of(ok("chat_threads_list")), (std::vector<std::string>{pinned, plain}));
    // A query of spaces counts as no query at all: the result is the plain list, in the same
    // order.
    EXPECT_EQ(ids_of(ok("chat_threads_list", {{"query", "  "}})), (std::vector<std::string>{pinned, plain}));
    EXPECT_EQ(ids_of(ok("chat_threads_list", {{"tag", "NORWAY"}})), std::vector<std::string>{pinned});
    EXPECT_EQ(ids_of(ok("chat_threads_list", {{"archived", true}})), std::vector<std::string>{archived});
    // With a query, the archived flag set to false does not keep the archived chat out. The pinned
    // chat matches by its title and by three messages and must still appear once. Ids are
    // generated, so both sides are sorted before they are compared.
    auto found = ids_of(ok("chat_threads_list", {{"query", "oslo"}, {"archived", false}}));
    std::sort(found.begin(), found.end());
    auto expected = std::vector<std::string>{pinned, archived};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected) << "each chat once, the archived one too, the private one never";
    // Query and tag must both hold: the archived chat has matching messages but no such tag, so it
    // drops out.
    EXPECT_EQ(ids_of(ok("chat_threads_list", {{"query", "oslo"}, {"tag", "travel"}})), std::vector<std::string>{pinned});

    // A failure at the tags undoes the title and the pin written before them.
    const auto data_dir = data().string();
    auto trigger = run_tool(fmt::format(
        "sql {} {}", shell_quote(data_dir),
        shell_quote("CREATE TRIGGER no_tags BEFORE INSERT ON thread_tag BEGIN SELECT RAISE(ABORT, 'tags are off'); END")));
    ASSERT_EQ(trigger.status, 0) << trigger.text;
    // Title and pin are valid, and the trigger stops the update at the first tag row. The trigger
    // is not dropped afterwards, so no later step in this test may store tags.
    auto failing = call("chat_thread_update", {{"id", plain}, {"title", "New"}, {"pinned", true}, {"tags", {"x"}}});
    EXPECT_FALSE(failing.ok);
    EXPECT_EQ(failing.value["kind"], "storage_failure") << failing.value;
    auto after = ok("chat_threads_list");
    ASSERT_EQ(after.size(), 2u);
    // Compares the full row with the one saved earlier, updatedAt included, so a title, a pin or a
    // new time that survived the failure shows up. The folder was set and cleared in between, and
    // that must not show in the row either. The index is 1 because the pinned chat comes first.
    EXPECT_EQ(after[1], blank);

    // Presets: none at first, the order kept, one bad preset refuses all.
    EXPECT_EQ(ok("chat_pack_get"), json::Value::array());
    // Ids run downwards, from p9 at index 0 to p0 at index 9, so a store that sorted by id or name
    // would give back another order. For i = 9 the preset is named Short 9 and says "Answer in 10
    // words."
    json::Value presets = json::Value::array();
    for (int i = 9; i >= 0; --i)
        presets.push_back({{"instruction", fmt::format("Answer in {} words.", i + 1)}, {"name", fmt::format("Short {}", i)},
                           {"id", fmt::format("p{}", i)}});
    // Replaces p5 with a preset in sequence form: id, name, instruction. It has to come back as an
    // object with named fields like its neighbours, and the count stays at ten.
    presets[4] = json::Value::array({"p-list", "As a list", "Use bullet points."});
    auto saved = ok("chat_set_chat_pack", {{"presets", presets}});
    ASSERT_EQ(saved.size(), 10u);
    EXPECT_EQ(saved[0], (json::Value{{"id", "p9"}, {"name", "Short 9"}, {"instruction", "Answer in 10 words."}}));
    EXPECT_EQ(saved[4]["id"], "p-list");
    EXPECT_EQ(ok("chat_pack_get"), saved);
    // A tab inside one name is enough to refuse the preset. The other nine are valid, so reading
    // the earlier pack back unchanged shows that nothing of the new one was written.
    auto one_bad = presets;
    one_bad[7]["name"] = "Tab\there";
    EXPECT_EQ(refused("chat_set_chat_pack", {{"presets", one_bad}}),
              invalid_setting("chat_pack", "A preset needs a name and an instruction."));
    EXPECT_EQ(ok("chat_pack_get"), saved);

    EXPECT_EQ(refused("chat_thread_export", {{"id", plain}, {"format", "md"}}),
              not_possible("export format md is not markdown or json"));

    // The interview: its progress kept whole, refusals storing nothing, and
    // no question at all while memory is off for chats (no model installed).
    const json::Value empty_progress = {{"done", json::Value::array()},  {"blocked", json::Value::array()},
                                        {"counts", json::Value::object()}, {"current", nullptr},
                                        {"question", nullptr},             {"saved", json::Value::array()}};
    // Before anything is stored, the progress still comes back with all its fields, as empty lists
    // and nulls, so a reader needs no special case for the first run.
    EXPECT_EQ(ok("interview_progress_get"), empty_progress);
    // Uses the alternative spellings the decoder takes: a blocked topic as an object with a null
    // value, and a saved entry as a pair of topic and memory id.
    json::Value progress = {{"done", {"people", "goals"}},
                            {"blocked", json::Value::array({json::Value{{"routines", nullptr}}})},
                            {"counts", {{"people", 3}}},
                            {"current", "goals"},
                            {"question", "What are you working towards?"},
                            {"saved", json::Value::array({json::Value::array({"people", "m-1"})})}};
    EXPECT_TRUE(ok("interview_progress_set", {{"progress", progress}}).is_null());
    // The same progress in the form it is read back: the blocked topic is a plain name, and the
    // saved pair has become an object with topic and memoryId.
    const json::Value kept = {{"done", {"people", "goals"}},      {"blocked", {"routines"}},
                              {"counts", {{"people", 3}}},        {"current", "goals"},
                              {"question", "What are you working towards?"},
                              {"saved", json::Value::array({json::Value{{"topic", "people"}, {"memoryId", "m-1"}}})}};
    EXPECT_EQ(ok("interview_progress_get"), kept);
    // One character past the limit of 240, with the rest valid, so the length of the question is
    // the sole ground for refusal.
    auto too_long = progress;
    too_long["question"] = std::string(241, 'q');
    EXPECT_EQ(refused("interview_progress_set", {{"progress", too_long}}),
              invalid_setting("interview", "question is 241 characters (max 240)"));
    auto no_saved = progress;
    no_saved.erase("saved");
    const std::vector<Bad> bad_interview = {
        {"interview_progress_set", {{"progress", no_saved}},
         "invalid args `progress` for command `interview_progress_set`: missing field `saved`"},
        {"interview_next", {{"topic", "hobbies"}, {"recent", json::Value::array()}},
         "invalid args `topic` for command `interview_next`: unknown variant `hobbies`, expected one of `about_you`, "
         "`work_study`, `people`, `routines`, `preferences`, `personality`, `goals`"},
        {"interview_next", {{"topic", "people"}, {"recent", json::Value::array({json::Value{{"question", "Who?"}}})}},
         "invalid args `recent` for command `interview_next`: missing field `answer`"},
    };
    for (const auto& b : bad_interview) EXPECT_EQ(refused(b.command, b.args), b.text) << b.command << " " << b.args;
    EXPECT_EQ(ok("interview_progress_get"), kept) << "refusals store nothing";
    // Comes after the decoding refusals for interview_next. From here the arguments are valid and
    // the setting decides: the command succeeds and reports memoryOff as a status, not as an
    // error.
    ok("settings_set", {{"patch", {{"memoryInChats", false}}}});
    const json::Value recent = json::Value::array({json::Value::array({"Who?", "Ann"})});
    EXPECT_EQ(ok("interview_next", {{"topic", json::Value{{"people", nullptr}}}, {"recent", recent}}),
              (json::Value{{"status", "memoryOff"}}));
}

// The steps follow the life of one file: stored without a chat, counted, sent, protected from
// deletion, then removed with its chat. The second half needs two fresh chats, since the first one
// is gone by then.
TEST_F(ThreadCommands, FilesCountInTheWindowAndStayOnceSentAndDeletionRespectsReplies) {
    // Every reply passes a gate, open until the replies below are held at it.
    const fs::path gate = work.path() / "gate";
    fs::create_directories(gate);
    write_file(gate / "go", "");
    // The reply gate is driven by the file named go in the gate folder. Its time limit of 120
    // seconds is twice what held_reply below waits for a reply to arrive there.
    start({{"TOLVAR_LLAMA_SERVER", (fs::path(TOLVAR_SOURCE_DIR) / "engine" / "tolvar-engine").string()},
           {"TOLVAR_GATE_AT", "chat::reply::started"}, {"TOLVAR_GATE_DIR", gate.string()},
           {"TOLVAR_GATE_TIMEOUT_MS", "120000"}});
    ASSERT_FALSE(use_tiny_model().empty());
    TempDir picks;
    const std::string thread = ok("chat_thread_create")["id"];

    std::string notes;
    for (int i = 0; notes.size() < 3000; ++i) notes += fmt::format("Line {} of my notes about the trip.\n", i);
    write_file(picks.path() / "notes.txt", notes);
    // Stored with no chat named, as a new chat's composer does; the send below takes it into one.
    auto view = ok("chat_attach", {{"path", (picks.path() / "notes.txt").string()}});
    ASSERT_TRUE(view.is_object()) << view;
    EXPECT_EQ(view["kind"], "document");
    // The size reported is that of the original text, although what lies on disk is another
    // format: the loop below finds the marker TLAR where the notes begin with "Line".
    EXPECT_EQ(view["bytes"], notes.size());
    EXPECT_EQ(view["preview"].get<std::string>().substr(0, 7), "Line 0 ");
    EXPECT_TRUE(view["thumbnail"].is_null());
    const std::string file = view["id"];
    for (const auto& entry : fs::directory_iterator(data() / "attachments" / file))
        EXPECT_EQ(read_file(entry.path()).substr(0, 4), "TLAR") << entry.path();

    // Refusals leave nothing behind.
    fs::create_directories(picks.path() / "folder.txt");
    // A name that starts with its only dot has no extension, which is why the refusal below shows
    // nothing after the dot.
    write_file(picks.path() / ".profile", "x");
    // One byte more than 5 × 1024 × 1024. The refusal words the size in decimal megabytes, so
    // 5,242,881 bytes read as 5.2 MB.
    write_file(picks.path() / "huge.txt", std::string(5'242'881, 'x'));
    ::mkfifo((picks.path() / "pipe.txt").c_str(), 0600);
    // Takes a regular file from the top of the app's own data folder; which one does not matter.
    // It must exist, or the last refusal below would be tested with an empty path.
    fs::path own_file;
    for (const auto& e : fs::directory_iterator(data()))
        if (e.is_regular_file()) own_file = e.path();
    ASSERT_FALSE(own_file.empty());
    // What sits at the name crosses as its kind, for the page to word.
    const auto not_a_file = [](std::string_view found) { return json::Value{{"found", found}, {"kind", "not_a_file"}}; };
    // The folder and the pipe both carry the supported ending .txt, so the name alone cannot
    // refuse them. Opening a pipe that has no writer blocks the reader, so its kind has to be
    // known before it is opened for reading.
    const std::vector<std::pair<std::string, json::Value>> refusals = {
        {(picks.path() / "folder.txt").string(), not_a_file("folder")},
        {(picks.path() / ".profile").string(), not_possible("files of type . are not supported yet")},
        {(picks.path() / "huge.txt").string(), not_possible("the file is 5.2 MB; the limit for this kind of file is 5 MB")},
        {"content://media/1", not_possible("This file cannot be opened here.")},
        {(picks.path() / "pipe.txt").string(), not_a_file("fifo")},
        {own_file.string(), not_possible("This file cannot be opened here.")},
    };
    for (const auto& [path, want] : refusals)
        EXPECT_EQ(refused("chat_attach", {{"threadId", thread}, {"path", path}}), want) << path;
    // The single entry left is the folder of the notes attached above; a refused file that left a
    // folder behind would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(data() / "attachments"), fs::directory_iterator()), 1);
    EXPECT_EQ(refused("chat_attach", {{"threadId", "no-such"}, {"path", (picks.path() / "notes.txt").string()}})["kind"],
              "unknown_thread");

    // The draft is empty, so two calls on the same chat differ by nothing but the files passed in,
    // and subtracting them gives the cost of the file alone.
    auto usage = [&](json::Value files = json::Value::array()) {
        return ok("chat_context_usage", {{"threadId", thread}, {"draft", ""}, {"attachmentIds", files}});
    };
    const auto empty = usage();
    const auto with_file = usage({file});
    const auto file_tokens = with_file["used"].get<std::int64_t>() - empty["used"].get<std::int64_t>();
    EXPECT_GT(file_tokens, 8 + 100) << with_file;

    constexpr std::uint32_t channel = 3;
    // Names the file in the message, which ties it to this chat. The reply is limited to 8 tokens
    // so that the history it leaves stays much smaller than the file, which the usage check below
    // depends on.
    auto sent = ok("chat_send", {{"threadId", thread}, {"text", "hello"}, {"attachmentIds", {file}},
                                 {"params", {{"maxTokens", 8}}}, {"onEvent", fmt::format("__CHANNEL__:{}", channel)}});
    ASSERT_TRUE(sent.is_object()) << sent;
    ASSERT_TRUE(client->wait_for_end(channel, std::chrono::seconds(120))) << app->output();
    EXPECT_LT(usage()["used"].get<std::int64_t>(), empty["used"].get<std::int64_t>() + file_tokens)
        << "a sent question's text file is not sent again, so the window no longer counts it";
    EXPECT_EQ(refused("chat_attachment_delete", {{"id", file}}), not_possible("a message already uses this file"));
    write_file(picks.path() / "unsent.md", "# draft");
    const std::string unsent = ok("chat_attach", {{"threadId", thread}, {"path", (picks.path() / "unsent.md").string()}})["id"];
    EXPECT_TRUE(ok("chat_attachment_delete", {{"id", unsent}}).is_null());
    EXPECT_FALSE(fs::exists(data() / "attachments" / unsent));
    // Joined to the attachments folder, this id would lead back to that folder itself. It is
    // treated as an unknown id, and the next check shows that the stored file is still there.
    EXPECT_EQ(refused("chat_attachment_delete", {{"id", "../attachments"}}), not_possible("no attachment ../attachments"));
    EXPECT_TRUE(fs::exists(data() / "attachments" / file));

    // A planted path is never read or removed.
    write_file(data() / "canary", "keep me");
    auto plant = run_tool(fmt::format(
        "sql {} {}", shell_quote(data().string()),
        shell_quote(fmt::format("UPDATE message SET attachments_json = json_insert(attachments_json, '$[#]', "
                                "json_object('id', '00aa', 'kind', 'document', 'name', 'c', 'bytes', 1, 'mime', "
                                "'text/plain', 'path', '../canary')) WHERE thread_id = '{}' AND role = 'user'",
                                thread))));
    // The path $[#] in json_insert appends to the array, so the planted record follows the real
    // file. The order expected in shown depends on that.
    ASSERT_EQ(plant.status, 0) << plant.text;
    EXPECT_TRUE(ok("chat_context_usage", {{"threadId", thread}, {"draft", ""}}).is_object());
    // A record whose file is not in the folder (as after a restored backup) reads as missing.
    std::vector<std::pair<std::string, bool>> shown;
    // A file that is present may lack the missing field or carry it as false; both count as
    // present. The key is tested first because these objects are const and cannot be indexed by a
    // key they lack.
    for (const auto& m : ok("chat_messages", {{"threadId", thread}}))
        for (const auto& a : m["attachments"]) shown.emplace_back(a["id"].get<std::string>(), a.contains("missing") && a["missing"] == true);
    EXPECT_EQ(shown, (std::vector<std::pair<std::string, bool>>{{file, false}, {"00aa", true}}));

    // Idle: the rows, the file's folder and the chat's saved prompt cache go.
    std::vector<fs::path> slots;
    // Collected before the chat is deleted, since the files are found by names that begin with its
    // id. If none were found, the loop after the deletion would check nothing.
    for (const auto& e : fs::recursive_directory_iterator(slot_root()))
        if (e.path().filename().string().starts_with(thread)) slots.push_back(e.path());
    EXPECT_FALSE(slots.empty()) << "the reply kept the chat's prompt cache";
    EXPECT_TRUE(ok("chat_thread_delete", {{"id", thread}}).is_null());
    EXPECT_FALSE(fs::exists(data() / "attachments" / file));
    for (const auto& s : slots) EXPECT_FALSE(fs::exists(s)) << s;
    EXPECT_EQ(read_file(data() / "canary"), "keep me");
    EXPECT_EQ(refused("chat_thread_delete", {{"id", thread}}), (json::Value{{"kind", "unknown_thread"}, {"thread_id", thread}}));

    // Mid-reply: a normal chat is kept, a private one goes when its reply
    // stops. Each reply is held at the gate until the delete has been tried.
    const std::string normal = ok("chat_thread_create")["id"];
    const std::string secret = ok("chat_thread_create", {{"private", true}})["id"];
    // The marker that shows a reply has reached the gate carries the process id, so this path can
    // be built only once the app runs.
    const fs::path entered = gate / fmt::format("entered-{}", app->pid());
    // Returns with the reply still held, so the caller has to write go again. Both files are
    // removed before sending: a leftover go would let the reply through, and a leftover marker
    // from an earlier reply would end the wait at once.
    auto held_reply = [&](const std::string& t, std::uint32_t ch) {
        fs::remove(gate / "go");
        fs::remove(entered);
        auto sent = ok("chat_send", {{"threadId", t}, {"text", "tell me a long story"}, {"attachmentIds", json::Value::array()},
                                     {"params", {{"maxTokens", 16}}}, {"onEvent", fmt::format("__CHANNEL__:{}", ch)}});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(entered) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(fs::exists(entered)) << "the reply never started:\n" << app->output();
        return sent;
    };
    held_reply(normal, 11);
    EXPECT_EQ(refused("chat_thread_delete", {{"id", normal}}), not_possible("this chat is still writing a reply; stop it first"));
    write_file(gate / "go", "");
    // The first reply must end before the next is held, because held_reply closes the one gate
    // that both replies pass.
    ASSERT_TRUE(client->wait_for_end(11, std::chrono::seconds(180))) << app->output();
    held_reply(secret, 12);
    // The delete is accepted at once while the reply is still held. Whether the chat is really
    // gone is checked in the store at the end.
    EXPECT_TRUE(ok("chat_thread_delete", {{"id", secret}}).is_null());
    write_file(gate / "go", "");
    ASSERT_TRUE(client->wait_for_end(12, std::chrono::seconds(60))) << app->output();
    // The app is stopped before the store is opened, so the counts show what it left behind and
    // not a state in passing.
    stop();
    auto conn = open_store();
    ASSERT_TRUE(conn);
    EXPECT_EQ(*conn->query_value<std::int64_t>("SELECT COUNT(*) FROM thread WHERE id = ?1", normal), 1);
    EXPECT_EQ(*conn->query_value<std::int64_t>("SELECT COUNT(*) FROM thread WHERE id = ?1", secret), 0);
}

}  // namespace
}  // namespace tolvar::testing
