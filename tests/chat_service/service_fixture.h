// A chat service over a real encrypted store, with a scripted worker.
#pragma once

#include <gtest/gtest.h>

#include "chat_store/fixture.h"
#include "fakes.h"

namespace tolvar::testing {

class PassedMarks final : public tools::ToolMarks {
public:
    bool passed(std::string_view model) const override { return model == "tested"; }
};

struct ServiceFixture : ::testing::Test {
    ChatStore store{true};
    std::shared_ptr<FakeClock> fake = std::make_shared<FakeClock>();
    std::shared_ptr<Threads> threads = std::make_shared<Threads>();
    std::shared_ptr<ScriptedWorker> worker = std::make_shared<ScriptedWorker>();
    std::shared_ptr<chat::Attachments> attachments =
        std::make_shared<chat::Attachments>(cs::ChatPaths::under(store.dir.path()).attachments);
    // A stored text file's id.
    std::string stored_text(std::string_view name, std::string_view text = "notes") {
        auto stored = attachments->receive(name, std::nullopt, std::string(text), text.size());
        EXPECT_TRUE(stored) << stored.error().message();
        return stored ? stored->id() : std::string();
    }
    std::optional<cs::CloudPair> cloud;
    std::unique_ptr<cs::ChatService> service;

    // The fake clock for the service's waits; real threads.
    void make(bool fake_clock = true) {
        cs::ServiceSeams seams;
        if (fake_clock) seams.clock = fake;
        seams.threads = threads;
        service = std::make_unique<cs::ChatService>(store.db, nullptr, nullptr, attachments,
                                                    cs::ChatPaths::under(store.dir.path()), cloud, worker, seams);
    }
    void SetUp() override { make(); }
    void TearDown() override {
        worker->open();
        // Every reply thread must be gone before the store and the fakes go.
        EXPECT_TRUE(settle()) << service->running_replies() << " reply threads still run";
        service->shutdown_bounded();
    }

    cs::SendRequest request(const std::string& thread, std::string text = "Hello there") {
        cs::SendRequest r;
        r.thread_id = thread;
        r.text = std::move(text);
        return r;
    }
    Result<cs::SentIds> send(const cs::SendRequest& r, std::shared_ptr<RecordingSink> sink = nullptr,
                             bool agent = false, bool web_offline = false) {
        if (!sink) sink = std::make_shared<RecordingSink>();
        return service->send_message(r, sink, agent, web_offline, std::nullopt);
    }
    // Waits (real time) until `done` holds. The bound only ends a stuck
    // test: a reply that reads a picture's words takes seconds under the
    // sanitizers on a busy machine.
    template <class Done>
    static bool eventually(Done done) {
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < until;) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }
    // Until the reply threads are all done.
    bool settle() {
        return eventually([&] { return service->running_replies() == 0; });
    }
    // Runs SQL on the store's connection (triggers, rows of other areas).
    void exec(const std::string& sql) {
        store.run([&](db::Connection& c) -> Result<> {
            if (auto r = c.exec(sql); !r) return std::unexpected(CoreError::from_sqlite(r.error()));
            return {};
        });
    }
    std::string rows(const std::string& thread) {
        return store.sql_text("SELECT group_concat(role || ':' || content || ':' || coalesce(finish, 'NULL') || ':' "
                              "|| coalesce(notice_kind, '-'), '|') FROM (SELECT * FROM message WHERE thread_id = '" +
                              thread + "' ORDER BY n)");
    }
};

}  // namespace tolvar::testing
