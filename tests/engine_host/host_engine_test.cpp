// The engine host over the real engine, started through the app's sitter.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "app_log.h"
#include "at_rest/at_rest.h"
#include "engine/host.h"
#include "engine/slots.h"
#include "host_rig.h"
#include "models/projector_verdict.h"
#include "models/registry.h"
#include "support/temp_dir.h"

namespace tolvar::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HostRig;
using testing::tiny_chat_model;

// A complete settings record with 4,096 tokens of context and -1 graphics layers. Tests store it
// where they need a known starting point or a record that can be read.
constexpr std::string_view stored_4096 =
    R"({"ctx_size":4096,"n_gpu_layers":-1,"flash_attn":false,"cache_type_k":"f16","cache_type_v":"f16","threads":null,"spec_mode":"off","storage_streaming":false})";

// Temperature 0 with top_k 1 takes the likeliest token at each step, so the same prompt gives the
// same text and two replies can be compared. The low token limit keeps the runs short.
providers::ChatRequest greedy(const std::string& model, const std::string& text, std::uint32_t tokens = 6) {
    providers::ChatRequest request;
    request.model = model;
    request.messages.push_back(providers::ChatMessage::make(providers::Role::user, text));
    request.temperature = 0.0f;
    request.top_k = 1;
    request.max_tokens = tokens;
    return request;
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value. A failed stream
// marks the test as failed and the caller goes on with an empty string.
std::string reply(providers::ChatProvider& provider, const providers::ChatRequest& request) {
    providers::CollectingSink sink;
    auto outcome = provider.stream(request, sink, providers::CancelPair{});
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message());
    return outcome ? outcome->text : "";
}

// Looks through the command line of each numbered directory in /proc. Arguments there are
// separated by NUL bytes, so the needle has to lie within a single argument, as a wrapper's path
// does.
bool any_process_running(const std::string& needle) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name[0] < '0' || name[0] > '9') continue;
        std::string cmdline;
        try {
            cmdline = testing::read_file(entry.path() / "cmdline");
        } catch (...) {
            // A process can end between the listing and the read; its entry then counts as no
            // match.
            continue;
        }
        if (cmdline.find(needle) != std::string::npos) return true;
    }
    return false;
}

TEST(HostEngine, EnsureReadyLoadsOnceAndTheProviderStreams) {
    HostRig rig;
    rig.install("alpha", "Alpha", tiny_chat_model());
    auto provider = rig.host->provider();

    providers::CollectingSink early;
    // Streaming doesn't start an engine by itself. Before ensure_ready() the provider answers with
    // an error naming the state, sends the sink no event and offers no models.
    auto stopped = provider->stream(greedy("alpha", "Hi"), early, providers::CancelPair{});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), providers::ProviderError(providers::ProviderError::Unavailable{"the engine is not ready (Stopped)"}));
    EXPECT_TRUE(early.events.empty());
    EXPECT_TRUE(provider->models().value().empty());

    // No model is named, so the host settles on the one installed.
    auto ready = rig.host->ensure_ready(std::nullopt, nullptr);
    ASSERT_TRUE(ready) << ready.error().message();
    EXPECT_EQ(ready->model, "alpha");
    ASSERT_TRUE(ready->endpoint);
    EXPECT_EQ(ready->ctx, 4096u) << "the record's training context, within 256..4096";
    // Taking the load time clears it, which lets the later check tell a reused engine from a
    // second load.
    EXPECT_TRUE(rig.host->take_last_load_ms());
    EXPECT_FALSE(rig.host->take_last_load_ms()) << "a load is reported once";
    const auto pid = rig.supervisor->engine_pid();
    ASSERT_TRUE(pid);

    providers::CollectingSink sink;
    auto outcome = provider->stream(greedy("alpha", "Hello there"), sink, providers::CancelPair{});
    ASSERT_TRUE(outcome) << outcome.error().message();
    ASSERT_FALSE(sink.events.empty());
    EXPECT_TRUE(sink.events.front().is<providers::StreamEvent::Started>());
    EXPECT_TRUE(sink.events.back().is<providers::StreamEvent::Finished>());
    const auto offered = provider->models().value();
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].id, "alpha");

    // Naming the loaded model has to reuse its engine. The unchanged pid and the absent load time
    // show this independently of each other.
    auto again = rig.host->ensure_ready(std::string("alpha"), nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(rig.supervisor->engine_pid(), pid) << "asking again spawns no engine";
    EXPECT_FALSE(rig.host->take_last_load_ms());
    EXPECT_EQ(rig.host->loaded_id(), "alpha");
    EXPECT_EQ(rig.host->state_view().to_json()["type"], "ready");

    providers::CollectingSink system_sink;
    // The engine is ready here, so the refusal comes from the model id alone, and it comes before
    // any event reaches the sink.
    auto system = provider->stream(greedy("system-apple-intelligence", "Hi"), system_sink, providers::CancelPair{});
    ASSERT_FALSE(system);
    EXPECT_EQ(system.error(), providers::ProviderError(providers::ProviderError::UnknownModel{"system-apple-intelligence"}));
    EXPECT_TRUE(system_sink.events.empty());
}

// The engine's word decides whether a model sees: a projector that fails its
// trial leaves the model answering text, the refusal is said and kept beside
// the file (the model reads as not seeing, its next load leaves it out); a
// sound one is kept as seeing, and its next load is not tried again, until
// its bytes change in place, its size and time kept (`touch -r`): then it is
// tried again, and refused.
TEST(HostEngine, WhatTheEngineLoadedDecidesWhetherTheModelSeesAndIsKept) {
    // The store's at-rest key seals the verdicts.
    struct KeyHeld {
        KeyHeld() { at_rest::remember_key(std::string(64, 'e')); }
        // Forgets the key even when an ASSERT leaves the test early, so later tests in this
        // process don't inherit it. The holder is declared before the rig and therefore outlives
        // it, keeping the key in place while the host exists.
        ~KeyHeld() { at_rest::remember_key(std::nullopt); }
    } key;
    HostRig rig;
    const auto model = testing::make_tiny_vision_model("eyes.gguf");
    const auto active = models::ModelDirs::under(rig.data).active;
    // Both ids share one model file, so any difference in seeing comes from the projectors: blind
    // gets one with a head count of 0, eyes a copy of the sound one.
    rig.install("blind", "Blind", model);
    rig.install("eyes", "Eyes", model);
    testing::write_tiny_projector(active / "blind.mmproj.gguf", R"({keys: {"clip.vision.attention.head_count": 0}})");
    // A projector is found by name: the model's id followed by .mmproj.gguf, in the same directory
    // as the model.
    fs::copy_file(fs::path(model).replace_extension(".mmproj.gguf"), active / "eyes.mmproj.gguf");
    EXPECT_TRUE(rig.host->installed_models().capabilities("blind")->vision) << "before any load, a projector file is a projector";

    auto blind = rig.host->ensure_ready(std::string("blind"), nullptr);
    ASSERT_TRUE(blind) << blind.error().message();
    EXPECT_FALSE(blind->vision);
    // The refused projector must not cost the model its text replies.
    EXPECT_FALSE(reply(*rig.host->provider(), greedy("blind", "Hello")).empty());
    const auto notice = rig.host->state_view().to_json()["notice"];
    ASSERT_TRUE(notice.is_string()) << rig.host->state_view().to_json().dump();
    // The comparison stops at the inner bracket, leaving open how the reader's end is worded after
    // it.
    EXPECT_TRUE(notice.get<std::string>().starts_with(
        "Blind answers text only: its picture part did not load, so it reads no pictures (blind.mmproj.gguf: the projector ended the picture reader ("))
        << notice;
    // The refusal has to show in each place that answers for the model: the kept verdict, the
    // projector path, the capabilities and the plan for the next start.
    const auto verdict = models::projector_verdict::read(rig.data, active / "blind.mmproj.gguf");
    ASSERT_TRUE(verdict);
    EXPECT_FALSE(verdict->sees);
    EXPECT_FALSE(rig.host->mmproj_path("blind"));
    EXPECT_FALSE(rig.host->installed_models().capabilities("blind")->vision);
    EXPECT_FALSE(rig.host->plan_start("blind")->config.mmproj) << "the next load leaves it out";

    auto eyes = rig.host->ensure_ready(std::string("eyes"), nullptr);
    ASSERT_TRUE(eyes) << eyes.error().message();
    EXPECT_TRUE(eyes->vision);
    EXPECT_TRUE(models::projector_verdict::read(rig.data, active / "eyes.mmproj.gguf")->sees);
    EXPECT_FALSE(rig.host->state_view().to_json()["notice"].is_string());
    // Planning works out a configuration without loading. A kept good verdict sets mmproj_tried,
    // which reaches the engine as the --mmproj-tried argument.
    const auto again = rig.host->plan_start("eyes");
    ASSERT_TRUE(again && again->config.mmproj);
    EXPECT_TRUE(again->config.mmproj_tried);
    const auto args = again->config.to_args("127.0.0.1", 1, "key");
    EXPECT_NE(std::find(args.begin(), args.end(), "--mmproj-tried"), args.end());

    const auto eyes_projector = active / "eyes.mmproj.gguf";
    const auto size = fs::file_size(eyes_projector);
    // Taken before the overwrite and put back after it, so that neither time nor size gives the
    // change away.
    const auto when = fs::last_write_time(eyes_projector);
    testing::write_tiny_projector(eyes_projector, R"({keys: {"clip.vision.attention.head_count": 0}})");
    fs::last_write_time(eyes_projector, when);
    // Guards the premise: with a different size, the check below would pass without the changed
    // bytes having been noticed.
    ASSERT_EQ(fs::file_size(eyes_projector), size);
    EXPECT_FALSE(rig.host->plan_start("eyes")->config.mmproj_tried) << "tried again";
    // Without this, ensure_ready() would find eyes loaded and return the running engine, and the
    // replaced projector would not be opened.
    rig.host->unload();
    auto replaced = rig.host->ensure_ready(std::string("eyes"), nullptr);
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_FALSE(replaced->vision);
    EXPECT_FALSE(models::projector_verdict::read(rig.data, eyes_projector)->sees);
}

// Each case starts from 4,096 tokens with graphics layers at -1. With a limit of 2,048 the first
// start is refused and the next keeps the graphics chip at 2,048. With graphics refused both of
// those fail, and the third start succeeds with 0 layers at 2,048. With a limit of 1 and graphics
// refused, no rung starts.
TEST(HostEngine, TheFitLadderStepsDownUntilTheEngineStarts) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> limit;
        bool refuse_gpu;
        bool starts;
        std::uint32_t ctx;
        std::string notice;
        std::int64_t stored_gpu_layers;
    };
    const Case cases[] = {
        {"context limit 2048: rung 1", 2048, false, true, 2048,
         "Alpha did not have room for 4,096 tokens of context, so it now starts with 2,048.", -1},
        {"graphics chip refused: rung 2", std::nullopt, true, true, 2048,
         "Alpha did not fit on the graphics chip, so it now runs on the processor with 2,048 tokens of context.", 0},
        {"everything refused", 1, true, false, 0, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the rig so that it is destroyed after it: the wrapper script stays on
        // disk for as long as the host may run it.
        testing::TempDir bin;
        HostRig rig(testing::engine_wrapper(bin.path(), c.limit, c.refuse_gpu));
        rig.install("alpha", "Alpha", tiny_chat_model());
        // Stored before the first start, so the ladder begins from known settings and the checks
        // at the end can see them replaced.
        rig.set_setting("model:alpha", std::string(stored_4096));
        auto ready = rig.host->ensure_ready(std::nullopt, nullptr);
        const auto views = rig.views();
        ASSERT_FALSE(views.empty());
        // Steps down the ladder must not be published as failures. The last view is left out
        // because the third case does end in one.
        for (std::size_t i = 0; i + 1 < views.size(); ++i)
            EXPECT_FALSE(views[i].is<EngineStateView::Failed>()) << views[i].to_json().dump();
        if (!c.starts) {
            ASSERT_FALSE(ready);
            EXPECT_NE(ready.error().message().find(no_fit_text), std::string::npos) << ready.error().message();
            // The error may wrap the text in more words, but the view's reason is exactly that
            // text with a full stop.
            EXPECT_EQ(views.back().to_json()["reason"], std::string(no_fit_text) + ".");
            EXPECT_EQ(rig.host->state_view().to_json()["reason"], std::string(no_fit_text) + ".");
            continue;
        }
        ASSERT_TRUE(ready) << ready.error().message();
        EXPECT_EQ(ready->ctx, c.ctx);
        auto view = rig.host->state_view().to_json();
        EXPECT_EQ(view["ctx"], c.ctx);
        EXPECT_EQ(view["notice"], c.notice);
        EXPECT_EQ(views.back().to_json()["type"], "ready");
        auto stored = json::parse(rig.setting("model:alpha").value()).value();
        EXPECT_EQ(stored["ctx_size"], c.ctx) << "the fitted settings are stored";
        EXPECT_EQ(stored["n_gpu_layers"], c.stored_gpu_layers);
    }
}

// A switch that fails reports its error and still ends with the earlier model running. Three
// rounds cover a broken target file, unreadable settings on both sides, and an earlier model that
// can't come back.
TEST(HostEngine, AFailedSwitchBringsThePreviousModelBack) {
    HostRig rig;
    rig.install("alpha", "Alpha", tiny_chat_model());
    // A file the engine can't load, installed like any other model, so the failure comes at the
    // engine's start and not at the lookup.
    testing::write_fake_gguf(rig.dir / "broken.gguf", 4096);
    rig.install("beta", "Beta", rig.dir / "broken.gguf");
    ASSERT_TRUE(rig.host->load("alpha"));

    auto failed = rig.host->load("beta");
    ASSERT_FALSE(failed);
    const auto* failure = failed.error().as<errors::EngineFailure>();
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->reason.starts_with("the engine did not start")) << failure->reason;
    // The call failed, yet the host is ready with alpha again; the view carries the reason in
    // lastSwitchError so that a page can show both.
    EXPECT_EQ(rig.host->loaded_id(), "alpha");
    auto view = rig.host->state_view().to_json();
    EXPECT_EQ(view["type"], "ready");
    EXPECT_EQ(view["lastSwitchError"], failure->reason);

    // Unreadable settings of either model read as none: the switch goes on with
    // the defaults, fails on the broken file, and brings alpha back; neither
    // load writes over a record it could not read.
    rig.set_setting("model:alpha", "5");
    rig.set_setting("model:beta", "5");
    auto unreadable = rig.host->load("beta");
    ASSERT_FALSE(unreadable);
    const auto* again = unreadable.error().as<errors::EngineFailure>();
    ASSERT_TRUE(again) << unreadable.error().message();
    EXPECT_TRUE(again->reason.starts_with("the engine did not start")) << again->reason;
    EXPECT_EQ(rig.host->loaded_id(), "alpha");
    EXPECT_EQ(rig.host->state_view().to_json()["type"], "ready");
    // Still the unreadable value: had either load stored its defaults, the record would have
    // changed.
    EXPECT_EQ(rig.setting("model:alpha"), "5");
    EXPECT_EQ(rig.setting("model:beta"), "5");
    // Beta gets readable settings again, so the next failure rests on the model files.
    rig.set_setting("model:beta", std::string(stored_4096));

    // Alpha is loaded at this point and its file is needed again only when the failed switch tries
    // to bring it back, so the second failure joins the first in one message.
    fs::remove(rig.data / "models" / "active" / "alpha.gguf");
    auto both = rig.host->load("beta");
    ASSERT_FALSE(both);
    const auto reason = both.error().as<errors::EngineFailure>()->reason;
    EXPECT_NE(reason.find(". The previous model alpha could not be restarted either: the chat engine is not ready: "
                          "the model alpha is on this computer but cannot be used: its file alpha.gguf is missing"),
              std::string::npos)
        << reason;
    // Neither model is left running, so the host must not go on naming alpha as loaded.
    EXPECT_FALSE(rig.host->loaded_id());
    EXPECT_NE(rig.host->state_view().to_json()["type"], "ready");
}

// A model file swapped for a FIFO while the engine opened it: the start's
// failure names the file, its role and what sits there as fields a page
// words, beside the sentence; any other failed start names none.
TEST(HostEngine, AStartRefusedForAFileThatIsNoFileNamesItsRoleAndWhatSitsThere) {
    testing::TempDir bin;
    // The script remembers the previous argument. Given -m and then a path, it reaches the path
    // with prev equal to -m, removes the file and puts a FIFO there. It then exits with 1, so the
    // FIFO is already in place when the host handles the failed start.
    const fs::path wrapper = bin / "swapping-engine";
    // The engine's model argument follows "-m": the wrapper swaps it and fails.
    testing::write_file(wrapper, "#!/bin/sh\nprev=\nfor a in \"$@\"; do\n  if [ \"$prev\" = -m ]; then rm -f \"$a\"; "
                                 "mkfifo \"$a\"; fi\n  prev=$a\ndone\nexit 1\n");
    ::chmod(wrapper.c_str(), 0755);
    HostRig rig(wrapper);
    rig.install("alpha", "Alpha", tiny_chat_model());
    auto failed = rig.host->load("alpha");
    ASSERT_FALSE(failed);
    const auto* failure = failed.error().as<errors::EngineFailure>();
    ASSERT_TRUE(failure) << failed.error().message();
    EXPECT_EQ(failure->file_role, "model") << failure->reason;
    EXPECT_EQ(failure->file, "alpha.gguf");
    EXPECT_EQ(failure->found, "fifo");
    // The fields have to survive the conversion to JSON, since that is the form in which the error
    // crosses to a page.
    const auto crossed = failed.error().to_json();
    EXPECT_EQ(crossed["file_role"], "model");
    EXPECT_EQ(crossed["found"], "fifo");

    // The contrast: beta's file is an ordinary one with unusable content, so the start fails but
    // no role is named. The JSON leaves the key out instead of sending an empty string.
    HostRig plain;
    testing::write_fake_gguf(plain.dir / "broken.gguf", 4096);
    plain.install("beta", "Beta", plain.dir / "broken.gguf");
    auto refused = plain.host->load("beta");
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().as<errors::EngineFailure>());
    EXPECT_TRUE(refused.error().as<errors::EngineFailure>()->file_role.empty());
    EXPECT_FALSE(refused.error().to_json().contains("file_role"));
}

// A model whose record or file gives no model is on the disk all the same:
// a load of it says so with why, never that it is not installed.
TEST(HostEngine, ALoadOfAModelPresentButUnusableSaysWhyNotThatItIsMissing) {
    HostRig rig;
    const fs::path active = rig.data / "models" / "active";
    // Each entry pairs the expected words with the harm that causes them, so the whole sentence
    // can be compared below.
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"its record is damaged", [&] { testing::write_file(active / "alpha.json", R"({"id":"alpha",)"); }},
        {"its file alpha.gguf is missing or is no file", [&] { fs::remove(active / "alpha.gguf"); }},
    };
    for (const auto& [why, harm] : cases) {
        // Installed anew in each round and harmed afterwards, so one case's damage doesn't carry
        // into the next.
        rig.install("alpha", "Alpha", tiny_chat_model());
        harm();
        auto failed = rig.host->load("alpha");
        ASSERT_FALSE(failed) << why;
        const auto* failure = failed.error().as<errors::EngineFailure>();
        ASSERT_TRUE(failure) << failed.error().message();
        EXPECT_EQ(failure->reason, "the model alpha is on this computer but cannot be used: " + why +
                                       ". Delete it in Models, then bring it in again") << why;
        // Removal has to work on a damaged model too, because the message tells the person to
        // delete it.
        ASSERT_TRUE(rig.host->installed_models().remove("alpha")) << why;
    }
    // The last round removed the model, so nothing of it is left and the other message, not
    // installed, is now the right one.
    auto gone = rig.host->load("alpha");
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().message().find("the model alpha is not installed"), std::string::npos) << gone.error().message();
}

// The memory figures stay the same from here to the end, so what changes between the loads is
// whether the person's explicit load is still remembered.
TEST(HostEngine, TightMemoryOnASmallMachineWaitsForAnExplicitLoad) {
    HostRig rig;
    rig.install("alpha", "Alpha", tiny_chat_model());
    const auto needed = fs::file_size(tiny_chat_model());
    rig.memory->total = 8ULL << 30;
    // One byte more than the file needs, so the file itself fits and it is the margin on top that
    // refuses. For a file of 1,000 bytes the error would report 1,000 needed, 1,001 free and a
    // band of 500.
    rig.memory->available = needed + 1;

    auto tight = rig.host->ensure_ready(std::nullopt, nullptr);
    ASSERT_FALSE(tight);
    const auto* memory = tight.error().as<errors::MemoryTight>();
    ASSERT_TRUE(memory) << tight.error().message();
    EXPECT_EQ(memory->model, "Alpha");
    EXPECT_EQ(memory->needed, needed);
    EXPECT_EQ(memory->free, needed + 1);
    EXPECT_EQ(memory->band, needed / 2);
    EXPECT_TRUE(rig.supervisor->state().is<EngineState::Stopped>()) << "nothing was started";

    // An explicit load goes ahead under the same figures and is marked memoryTight in the view.
    ASSERT_TRUE(rig.host->load("alpha"));
    EXPECT_EQ(rig.host->state_view().to_json()["memoryTight"], true);
    // The rig's clock is moved by hand, so no real time passes. Five minutes are 300 s, and 301 s
    // is past them.
    rig.clock.advance(301s);
    ASSERT_TRUE(rig.host->unload_if_idle(5, [] { return false; }));
    auto after_idle = rig.host->ensure_ready(std::nullopt, nullptr);
    EXPECT_TRUE(after_idle) << "idle unloading keeps the acknowledged model: "
                            << (after_idle ? "" : after_idle.error().message());
    // Unlike the idle unload above, this one is asked for, and it withdraws the acknowledgement:
    // the next automatic load is refused again.
    rig.host->unload();
    auto after_unload = rig.host->ensure_ready(std::nullopt, nullptr);
    ASSERT_FALSE(after_unload);
    EXPECT_TRUE(after_unload.error().is<errors::MemoryTight>()) << "an unload forgets it";
}

// Five minutes are 300 s, and the limit is inclusive: 299 s keeps the engine and 300 s unloads it.
// The steps after that show what restarts the count, namely the end of a hold and a busy answer.
TEST(HostEngine, IdleUnloadingHoldsAndBusyReplies) {
    HostRig rig;
    rig.install("alpha", "Alpha", tiny_chat_model());
    const auto not_busy = [] { return false; };
    ASSERT_TRUE(rig.host->ensure_ready(std::nullopt, nullptr));
    rig.clock.advance(299s);
    EXPECT_FALSE(rig.host->unload_if_idle(5, not_busy)) << "299 s idle keeps the engine";
    EXPECT_FALSE(rig.host->unload_if_idle(0, not_busy)) << "0 minutes turns idle unloading off";
    // Makes 299 + 1 = 300 s. The refused calls before it must not have counted as activity, or the
    // idle time would be 1 s.
    rig.clock.advance(1s);
    EXPECT_TRUE(rig.host->unload_if_idle(5, not_busy)) << "300 s idle unloads it";
    EXPECT_FALSE(rig.host->loaded_id());
    EXPECT_TRUE(rig.supervisor->state().is<EngineState::Stopped>());
    EXPECT_FALSE(rig.host->unload_if_idle(5, not_busy)) << "nothing loaded, nothing to unload";

    ASSERT_TRUE(rig.host->ensure_ready(std::nullopt, nullptr));
    {
        // Held for the length of this block. An hour is far past the limit, so the hold alone
        // keeps the engine.
        auto hold = rig.host->hold();
        rig.clock.advance(3600s);
        EXPECT_FALSE(rig.host->unload_if_idle(5, not_busy)) << "a hold keeps the engine";
    }
    rig.clock.advance(299s);
    EXPECT_FALSE(rig.host->unload_if_idle(5, not_busy)) << "dropping the hold counts as activity";
    EXPECT_FALSE(rig.host->unload_if_idle(5, [] { return true; })) << "a busy engine is not idle";
    // Now 598 s since the hold ended but 299 s since the busy check, so a refusal here proves that
    // the check restarted the count.
    rig.clock.advance(299s);
    EXPECT_FALSE(rig.host->unload_if_idle(5, not_busy)) << "the busy check moved the last activity";
    rig.clock.advance(1s);
    EXPECT_TRUE(rig.host->unload_if_idle(5, not_busy));
}

// The wrapper is made to stall, so one start keeps the host occupied. A second caller must still
// be able to give up through its flag, and unload_within() must end the stalled engine once its
// time is up.
TEST(HostEngine, UnloadWithinEndsAStalledStart) {
    testing::TempDir bin;
    const auto wrapper = testing::engine_wrapper(bin.path(), std::nullopt, false, true);
    HostRig rig(wrapper);
    app_log::install(rig.data / "logs");
    rig.install("alpha", "Alpha", tiny_chat_model());
    // The future is declared after the rig and its destructor waits for the task, so an early
    // return can't leave the task using a destroyed host.
    auto starting = std::async(std::launch::async, [&] { return rig.host->ensure_ready(std::nullopt, nullptr); });
    const auto deadline = Clock::now() + 10s;
    while (!rig.supervisor->state().is<EngineState::Starting>() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // Starting is already visible by now unless the deadline passed; the extra time lets the start
    // settle into its stall.
    std::this_thread::sleep_for(300ms);

    // A caller with a stop flag gives up while the start holds the host.
    std::atomic<bool> stop{false};
    auto waiting = std::async(std::launch::async, [&] { return rig.host->ensure_ready(std::nullopt, &stop); });
    // Lets the second caller reach its wait, so the flag is raised during the wait and not before
    // it.
    std::this_thread::sleep_for(200ms);
    const auto stop_set = Clock::now();
    stop = true;
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    EXPECT_LT(Clock::now() - stop_set, 200ms);
    auto cancelled = waiting.get();
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is<errors::Cancelled>());

    const auto began = Clock::now();
    // False because the host didn't come free within the 2 s. The lower bound of 1,900 ms shows
    // that the time was really waited out, and the upper bound that ending the engine adds little.
    EXPECT_FALSE(rig.host->unload_within(2s));
    const auto took = Clock::now() - began;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 5s);
    // With its engine ended, the first caller's start has to return too, and as a failure.
    ASSERT_EQ(starting.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(starting.get());
    EXPECT_FALSE(rig.supervisor->state().is<EngineState::Ready>());
    EXPECT_FALSE(any_process_running(wrapper.string())) << "no engine is left";
    // The log is released before its file is read back.
    app_log::release();
    EXPECT_NE(testing::read_file(rig.data / "logs" / "app.log").find(held_engine_log_line), std::string::npos);
}

// Saves a thread's slot, restores it after another prompt has run, and then covers three edge
// cases: a slot never saved, a damaged file, and the setting turned off.
TEST(HostEngine, SlotsSaveRestoreAndRefuseCorruptFiles) {
    HostRig rig;
    rig.install("alpha", "Alpha", tiny_chat_model());
    ASSERT_TRUE(rig.host->ensure_ready(std::nullopt, nullptr));
    auto provider = rig.host->provider();
    const auto request = greedy("alpha", "Once upon a time there was", 8);
    // Holds a separator and a parent step on purpose. The check on the parent directories below
    // shows that such an id still ends up exactly two levels under the slots root.
    const std::string thread = "thread/../one";
    const auto first = reply(*provider, request);
    rig.host->save_slot("alpha", thread);
    const auto file = SlotStore::under(rig.data).path_for("alpha", *rig.host->model_path("alpha"), thread);
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    EXPECT_EQ(file.parent_path().parent_path(), slots::root_under(rig.data));
    for (const auto& path : {file, file.parent_path(), file.parent_path().parent_path()}) {
        // Masks out the owner's bits; a single group or other bit left on the file, its directory
        // or the root fails the check.
        const auto others = fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all);
        EXPECT_EQ(others, fs::perms::none) << path << " is the owner's only";
    }
    (void)reply(*provider, greedy("alpha", "Something else entirely", 4));
    ::testing::internal::CaptureStderr();
    rig.host->restore_slot("alpha", thread);
    rig.host->restore_slot("alpha", "never-saved");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a good restore and a missing slot write nothing";
    // The comparison works because the request is greedy: the same prompt has one continuation.
    EXPECT_EQ(reply(*provider, request), first) << "a restored slot gives the same continuation";

    // Overwrites the slot in place, so the path is still found and it is the engine that turns the
    // content down.
    testing::write_file(file, "this is not a slot");
    ::testing::internal::CaptureStderr();
    rig.host->restore_slot("alpha", thread);
    const auto said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(fs::exists(file)) << "a slot the engine refused is deleted";
    // The message gives the thread's id as the caller passed it, not the file's name.
    EXPECT_TRUE(said.starts_with("engine: slot for thread/../one not restored: ")) << said;

    // The refused file is already gone, so this also has to cope with a thread that has no slot
    // left.
    rig.host->clear_slot_for_thread(thread);
    rig.set_setting("engine_keep_chats_ready", "false");
    // Alpha is still loaded, so the setting alone accounts for the missing file.
    rig.host->save_slot("alpha", "t2");
    EXPECT_FALSE(fs::exists(SlotStore::under(rig.data).path_for("alpha", *rig.host->model_path("alpha"), "t2")))
        << "with keeping chats ready off nothing is saved";
}

}  // namespace
}  // namespace tolvar::engine
