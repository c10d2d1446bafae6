#include <future>
#include <set>
#include <thread>

#include "commands/ask.h"
#include "fixture.h"

namespace tolvar::testing {
namespace {

using json::Value;

Value locked(std::string_view reason) { return Value{{"kind", "app_locked"}, {"reason", reason}}; }

TEST(CommandTable, HoldsEveryCommandOnceInByteOrder) {
    auto table = ipc::command_table();
    ASSERT_EQ(table.size(), 361u);
    std::size_t sync = 0, in_order = 0, quick_ask = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (i) {
            EXPECT_LT(table[i - 1].name, table[i].name);
        }
        EXPECT_GE(table[i].name.size(), 7u);
        EXPECT_LE(table[i].name.size(), 33u);
        EXPECT_EQ(ipc::find_command(table[i].name), &table[i]);
        sync += table[i].kind == ipc::CommandKind::sync;
        in_order += table[i].kind == ipc::CommandKind::in_order;
        if (table[i].window == ipc::Window::quick_ask) {
            ++quick_ask;
            EXPECT_TRUE(table[i].name.starts_with("quick_ask_")) << table[i].name;
        }
    }
    EXPECT_EQ(sync, 212u);
    // The settings record's reads and writes, which a page sends in a row.
    EXPECT_EQ(in_order, 4u);
    EXPECT_EQ(ipc::find_command("settings_set")->kind, ipc::CommandKind::in_order);
    EXPECT_EQ(quick_ask, 7u);
    EXPECT_EQ(ipc::find_command("chat_send")->kind, ipc::CommandKind::async_task);
    // Its consent question is answered by another command while it waits.
    EXPECT_EQ(ipc::find_command("webhook_add")->kind, ipc::CommandKind::async_task);
    // The backup page asks it while a folder is typed: it never holds the window's thread.
    EXPECT_EQ(ipc::find_command("memory_export_check_cloud_folder")->kind, ipc::CommandKind::async_task);
    EXPECT_EQ(ipc::find_command("data_id")->owner, ipc::Owner::command_layer);
    EXPECT_EQ(ipc::find_command("model_select_and_verify")->owner, ipc::Owner::models_engine_settings);
}

TEST(Dispatch, RefusesUnknownNamesAndWindowsWithoutRights) {
    HostFixture f;
    f.finish_start_up();
    auto main = f.client();
    auto quick = f.client("quick-ask");
    auto stranger = f.client("devtools");
    struct Case {
        tool::IpcClient* client;
        std::string command;
        std::string refusal;
    };
    const Case cases[] = {
        {&main, "Chat_send", "Command Chat_send not found"},
        {&main, "chat_send ", "Command chat_send  not found"},
        {&main, "abcdef", "Command abcdef not found"},
        {&main, std::string(34, 'a'), "Command " + std::string(34, 'a') + " not found"},
        {&quick, "settings_get", "Command settings_get not allowed by ACL"},
        {&main, "quick_ask_close", "Command quick_ask_close not allowed by ACL"},
        {&stranger, "build_info", "Command build_info not allowed by ACL"},
    };
    for (const auto& c : cases) {
        auto reply = c.client->call(c.command);
        EXPECT_FALSE(reply.ok) << c.command;
        EXPECT_EQ(reply.value, Value(c.refusal)) << c.command;
    }
    // The quick-ask window reaches its own commands.
    auto own = quick.call("quick_ask_close");
    EXPECT_EQ(own.value["kind"], "not_implemented");
}

TEST(Dispatch, AppLockGateRunsBeforeAnyArgumentIsRead) {
    HostFixture f;
    f.services->model_state = [] { return commands::ModelState::loading; };
    auto c = f.client();

    // Pending: only the allow list passes.
    auto state = c.call("model_state");
    EXPECT_TRUE(state.ok);
    EXPECT_EQ(state.value, "loading");
    EXPECT_EQ(c.call("chat_send").value, locked("Tolvar is still starting"));
    EXPECT_EQ(c.call("Model_state").value, locked("Tolvar is still starting"));

    app_lock::AppLock(f.lock).resolve(std::optional<app_lock::LockRecord>(app_lock::LockRecord{true, 5}));
    EXPECT_EQ(c.call("settings_get").value, locked("Tolvar is locked"));
    EXPECT_EQ(c.call("app_lock_unlock_biometric").value["kind"], "not_implemented");
}

TEST(Dispatch, UnavailableLockLetsOnlyTheLockedAllowListAndKeychainRetriesPass) {
    HostFixture f;
    app_lock::AppLock(f.lock).mark_unavailable();
    auto c = f.client();
    EXPECT_EQ(c.call("data_wipe", Value{{"confirm", true}}).value, locked("Tolvar is locked"));
    EXPECT_EQ(c.call("settings_get").value, locked("Tolvar is locked"));
    EXPECT_EQ(c.call("startup_state").value["starting"], true);
    EXPECT_EQ(c.call("keyring_retry").value["kind"], "not_implemented");
}

TEST(Dispatch, WithoutALockStateNothingIsGated) {
    HostFixture f({.manage_lock = false});
    auto c = f.client();
    EXPECT_EQ(c.call("chat_send").value["kind"], "not_implemented");
}

TEST(Dispatch, WriteGateRefusesWithItsFixedReasons) {
    HostFixture f;
    f.lock->state = app_lock::LockState::off;
    auto c = f.client();
    const Value args{{"sourcePath", "/tmp/model.gguf"}};
    auto blocked = [](std::string_view reason) { return Value{{"kind", "write_blocked"}, {"reason", reason}}; };

    // Start-up still running: refused even with protection off and the store open.
    auto reply = c.call("model_select_and_verify", args);
    EXPECT_EQ(reply.value, blocked("Tolvar is still starting"));
    EXPECT_EQ(c.call("chat_thread_create").value, blocked("Tolvar is still starting"));

    auto report = f.startup->report();
    report.starting = false;
    f.startup->set_report(report);
    f.protection_on = true;
    report.custody = {true, true, false, true};
    f.startup->set_report(report);
    EXPECT_EQ(c.call("model_select_and_verify", args).value, blocked("storage custody is not verified"));

    report.custody.screen_lock_ok = true;
    f.startup->set_report(report);
    EXPECT_EQ(c.call("model_select_and_verify", args).value["kind"], "not_implemented");

    report.interrupted_operations = std::string("no such table: interrupted_operation");
    f.startup->set_report(report);
    EXPECT_EQ(c.call("model_select_and_verify", args).value, blocked("recovery state could not be read"));
}

// A question asked while the start-up runs is refused with its reason before
// any memory is read.
TEST(Dispatch, AskQuestionWaitsForTheStartUp) {
    HostFixture f({.extra_bodies = [](ipc::BodyRegistry& bodies) { commands::ask::register_ask_commands(bodies); }});
    f.lock->state = app_lock::LockState::off;
    auto c = f.client();
    EXPECT_EQ(c.call("ask_question", Value{{"question", "what did I promise Ana?"}}).value,
              (Value{{"kind", "inference_unavailable"},
                     {"reason", "Tolvar is still starting - asking will be available in a moment"}}));
}

TEST(Dispatch, StoreWithoutConnectionCountsProtectionAsOff) {
    HostFixture f({.open_store = false});
    f.finish_start_up();
    f.protection_on = true;  // would refuse, but cannot be read without a connection
    EXPECT_EQ(f.startup->write_readiness(*f.store), std::nullopt);
    auto c = f.client();
    EXPECT_EQ(c.call("data_id").value, (Value{{"kind", "store_unavailable"}}));
}

TEST(Dispatch, ParameterTextsMatchTheDecoder) {
    HostFixture f;
    f.finish_start_up();
    auto c = f.client();
    struct Case {
        std::string command;
        std::string args;
        std::string refusal;
    };
    const std::string msv = "model_select_and_verify";
    const std::string ctc = "chat_thread_create";
    const Case cases[] = {
        {msv, "{}", "invalid args `sourcePath` for command `model_select_and_verify`: command model_select_and_verify missing required key sourcePath"},
        {msv, "[]", "invalid args `sourcePath` for command `model_select_and_verify`: command model_select_and_verify missing required key sourcePath"},
        {msv, R"({"sourcePath":null})", "invalid args `sourcePath` for command `model_select_and_verify`: invalid type: null, expected a string"},
        {msv, R"({"sourcePath":5})", "invalid args `sourcePath` for command `model_select_and_verify`: invalid type: integer `5`, expected a string"},
        {msv, R"({"sourcePath":"a","sourcePath":"b"})", "invalid args `sourcePath` for command `model_select_and_verify`: duplicate field `sourcePath`"},
        {ctc, R"({"private":"yes"})", "invalid args `private` for command `chat_thread_create`: invalid type: string \"yes\", expected a boolean"},
        {ctc, R"({"modelRef":{"provider":"local"}})", "invalid args `modelRef` for command `chat_thread_create`: missing field `model`"},
        {ctc, R"({"modelRef":{"provider":"a","provider":"b","model":"m","label":"l"}})", "invalid args `modelRef` for command `chat_thread_create`: duplicate field `provider`"},
        {ctc, R"({"modelRef":["local","m"]})", "invalid args `modelRef` for command `chat_thread_create`: invalid length 2, expected struct ModelRefView with 3 elements"},
        {ctc, R"({"modelRef":["local","m","l","x"]})", "invalid args `modelRef` for command `chat_thread_create`: invalid length 4, expected fewer elements in array"},
        {ctc, R"({"modelRef":7})", "invalid args `modelRef` for command `chat_thread_create`: invalid type: integer `7`, expected struct ModelRefView"},
        {"model_check_events", R"({"onEvent":5})", "invalid args `onEvent` for command `model_check_events`: invalid type: integer `5`, expected a string"},
        {"model_check_events", R"({"onEvent":"__CHANNEL__:abc"})", "invalid args `onEvent` for command `model_check_events`: invalid channel value `__CHANNEL__:abc`, expected a string in the `__CHANNEL__:ID` format"},
        {"model_check_events", R"({"onEvent":"7"})", "invalid args `onEvent` for command `model_check_events`: invalid channel value `7`, expected a string in the `__CHANNEL__:ID` format"},
    };
    for (const auto& k : cases) {
        auto reply = c.wait(c.send_text(k.command, k.args));
        ASSERT_TRUE(reply) << k.args;
        EXPECT_FALSE(reply->ok) << k.args;
        EXPECT_EQ(reply->value, Value(k.refusal)) << k.args;
    }

    auto bytes = c.wait(c.send_bytes(msv, {1, 2, 3}));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->value, "invalid args `sourcePath` for command `model_select_and_verify`: command "
                            "model_select_and_verify expected a value for key sourcePath but the IPC call used a bytes payload");

    // Null and absent optionals are none; extra members are ignored; a record
    // may come as an array.
    for (const char* args : {R"({"assistantId":null,"modelRef":null,"private":null,"extra":1})",
                             R"({"modelRef":["local","m","l"]})", R"({"modelRef":{"provider":"local","model":"m"}})",
                             R"({})"}) {
        auto reply = c.wait(c.send_text(ctc, args));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->value["kind"], "not_implemented") << args;
    }
}

TEST(Dispatch, ParametersAreObtainedInDeclarationOrder) {
    HostFixture f({.manage_startup = false});
    f.lock->state = app_lock::LockState::off;
    auto c = f.client();
    auto reply = c.wait(c.send_text("chat_thread_create", R"({"modelRef":12})"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value, "state not managed for field `startup` on command `chat_thread_create`. You must call "
                            "`.manage()` before using this command");
}

TEST(Dispatch, UnbuiltCommandsSayWhatTheyWaitFor) {
    HostFixture f;
    f.finish_start_up();
    auto c = f.client();
    EXPECT_EQ(c.call("chat_send").value,
              (Value{{"kind", "not_implemented"}, {"task", "the conversation and memory commands"}}));
    EXPECT_EQ(c.call("launch_flags").value,
              (Value{{"kind", "not_implemented"}, {"task", "the launch flag registry"}}));
}

TEST(Dispatch, ChannelDeliversNumberedEventsThenTheEndMark) {
    HostFixture f({.extra_bodies = [](ipc::BodyRegistry& r) {
        r.add("downloads_events", [](ipc::Invocation& in) -> ipc::Outcome {
            auto channel = TRY(in.channel("onEvent"));
            // A sink keeps the channel and sends from its own thread.
            std::thread([channel] {
                for (int i = 0; i < 3; ++i) channel.send(Value{{"step", i}, {"share", 0.5 * i}});
            }).detach();
            return Value(nullptr);
        });
    }});
    f.finish_start_up();
    auto c = f.client();
    auto reply = c.call("downloads_events", Value{{"onEvent", "__CHANNEL__:42"}});
    EXPECT_TRUE(reply.ok);
    ASSERT_TRUE(c.wait_for_end(42));
    const auto& frames = c.frames(42);
    ASSERT_EQ(frames.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i]["index"], i);
        EXPECT_EQ(frames[i]["message"]["step"], i);
    }
    EXPECT_EQ(json::dump(frames[2]["message"]["share"]), "1.0");
    EXPECT_EQ(frames[3], (Value{{"end", true}, {"count", 3}}));
}

TEST(Dispatch, ModelCheckChannelFailsAfterThePageReloads) {
    HostFixture f;
    f.finish_start_up();
    auto state = std::make_shared<std::atomic<int>>(0);
    f.services->model_state = [state] { return static_cast<commands::ModelState>(state->load()); };
    auto c = f.client();
    // Channels of earlier pages are dead; one broadcast clears them out.
    commands::model_check_subscribers().broadcast(commands::ModelState::unqualified);
    const std::size_t before = commands::model_check_subscribers().size();
    EXPECT_EQ(c.call("model_check_events", Value{{"onEvent", "__CHANNEL__:1"}}).value, nullptr);
    EXPECT_EQ(commands::model_check_subscribers().size(), before + 1);
    state->store(2);
    commands::model_check_subscribers().broadcast(commands::ModelState::ready);
    // A round trip, so the broadcast frame has been read.
    c.call("current_pid");
    ASSERT_EQ(c.frames(1).size(), 2u);
    EXPECT_EQ(c.frames(1)[0], (Value{{"index", 0}, {"message", "unqualified"}}));
    EXPECT_EQ(c.frames(1)[1], (Value{{"index", 1}, {"message", "ready"}}));

    c.reload();
    c.call("current_pid");  // the reload is handled before the next call
    commands::model_check_subscribers().broadcast(commands::ModelState::loading);
    EXPECT_EQ(commands::model_check_subscribers().size(), before);
    c.call("current_pid");
    EXPECT_EQ(c.frames(1).size(), 2u);
}

TEST(Dispatch, AsynchronousCallsRunConcurrentlyAndMayReplyInReverse) {
    auto gate = std::make_shared<std::promise<void>>();
    auto opened = gate->get_future().share();
    HostFixture f({.extra_bodies = [gate, opened](ipc::BodyRegistry& r) {
        r.add("sync_now", [opened](ipc::Invocation&) -> ipc::Outcome {
            opened.wait();
            return Value("first");
        });
        r.add("sync_status", [gate](ipc::Invocation&) -> ipc::Outcome {
            gate->set_value();
            return Value("second");
        });
        r.add("link_status", [](ipc::Invocation& in) -> ipc::Outcome {
            auto r = in.run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
            if (!r) return std::unexpected(ipc::CommandFailure(ipc::TextFailure{"blocking: " + r.error().what}));
            return Value(*r);
        });
        r.add("link_devices", [](ipc::Invocation&) -> ipc::Outcome { throw std::runtime_error("boom"); },
              ipc::CommandFailure(CoreError(errors::DeviceLink{"internal", "the link task ended unexpectedly"})));
    }});
    f.finish_start_up();
    auto c = f.client();
    auto first = c.send("sync_now");
    auto second = c.send("sync_status");
    // Read replies in arrival order.
    std::vector<std::string> order;
    while (order.size() < 2) {
        if (auto r = c.wait(second, std::chrono::milliseconds(50)); r) order.push_back(r->value.get<std::string>());
        if (auto r = c.wait(first, std::chrono::milliseconds(50)); r) order.push_back(r->value.get<std::string>());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));

    EXPECT_EQ(c.call("link_status").value, "blocking: disk gone");
    EXPECT_EQ(c.call("link_devices").value,
              (Value{{"code", "internal"}, {"kind", "device_link"}, {"reason", "the link task ended unexpectedly"}}));
}

TEST(Dispatch, ResultsAreWrittenAsJsonText) {
    HostFixture f({.extra_bodies = [](ipc::BodyRegistry& r) {
        r.add("heat_state", [](ipc::Invocation&) -> ipc::Outcome { return Value{{"ratio", 1.0}, {"nan", NAN}}; });
        // A body may hand back text its writer made; it goes out as it is.
        r.add("sync_status", [](ipc::Invocation&) -> ipc::Outcome {
            json::TextWriter out;
            out.begin_object().key("say \"hi\"\n").string("tab\tbell\x07 broken\xff").key("list").begin_array();
            out.value(Value{{"n", 1.5}}).null().end_array().end_object();
            return std::move(out).finish();
        });
        // Larger than a socket's usual buffer: the kernel takes it in turns with the reader.
        r.add("link_status", [](ipc::Invocation&) -> ipc::Outcome {
            json::TextWriter out;
            out.begin_array();
            for (int i = 0; i < 20'000; ++i) out.string(fmt::format("{:064}", i));
            out.end_array();
            return std::move(out).finish();
        });
    }});
    f.finish_start_up();
    auto c = f.client();
    auto reply = c.call("heat_state");
    EXPECT_EQ(json::dump(reply.value), R"({"ratio":1.0,"nan":null})");
    auto written = c.call("sync_status");
    ASSERT_TRUE(written.ok) << written.value;
    EXPECT_EQ(json::dump(written.value),
              json::dump(Value{{"say \"hi\"\n", "tab\tbell\x07 broken\xef\xbf\xbd"},
                               {"list", Value::array({Value{{"n", 1.5}}, nullptr})}}));
    auto large = c.call("link_status");
    ASSERT_TRUE(large.ok && large.value.is_array()) << large.value.type_name();
    ASSERT_EQ(large.value.size(), 20'000u);
    EXPECT_EQ(large.value[19'999], fmt::format("{:064}", 19'999));
    EXPECT_GT(c.call("current_pid").value.get<std::int64_t>(), 0);
}

}  // namespace
}  // namespace tolvar::testing
