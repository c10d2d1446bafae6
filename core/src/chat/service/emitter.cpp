#include "chat/service/emitter.h"

namespace tolvar::chat::service {

void EmitterShared::flush() {
    if (text.empty()) return;
    if (last_flush) {
        auto passed = clock->now() - *last_flush;
        if (passed < std::chrono::nanoseconds::zero()) passed = std::chrono::nanoseconds::zero();
        if (passed < flush_spacing) clock->sleep_for(flush_spacing - passed);
    }
    std::string run = std::exchange(text, std::string());
    if (kind == TextKind::token) sink->send(events::Token{std::move(run)});
    else sink->send(events::Reasoning{std::move(run)});
    // Stamped once the sink has the run, not before: a send that is slow or
    // preempted would otherwise eat into the spacing the receiver sees.
    last_flush = clock->now();
}

namespace {

void tick(const std::shared_ptr<EmitterShared>& shared) {
    while (!shared->done.load(std::memory_order_acquire)) {
        shared->clock->sleep_for(flush_spacing);
        std::lock_guard lock(shared->mutex);
        shared->flush();
    }
}

}  // namespace

std::unique_ptr<Emitter> Emitter::start(SharedSink sink, std::shared_ptr<const Clock> clock, ThreadStarter& threads) {
    auto shared = std::make_shared<EmitterShared>();
    shared->sink = std::move(sink);
    shared->clock = std::move(clock);
    std::unique_ptr<Emitter> emitter(new Emitter(shared));
    auto started = threads.start("tolvar-chat-ticker", [shared] {
        try {
            tick(shared);
        } catch (...) {
            shared->ticker_failed.store(true);
        }
    });
    if (started) emitter->ticker_ = std::move(*started);
    return emitter;
}

Emitter::~Emitter() { (void)stop(); }

void Emitter::send(ChatEvent event) {
    std::lock_guard lock(shared_->mutex);
    shared_->flush();
    shared_->sink->send(std::move(event));
}

void Emitter::push_text(TextKind kind, std::string_view piece) {
    std::lock_guard lock(shared_->mutex);
    if (kind != shared_->kind) {
        shared_->flush();
        shared_->kind = kind;
    }
    shared_->text.append(piece);
    // The first run of a reply never waits for the ticker: it is what the
    // person waits for. Later pieces gather until the spacing has passed.
    if (!shared_->last_flush) shared_->flush();
}

bool Emitter::stop() {
    shared_->done.store(true, std::memory_order_release);
    {
        std::lock_guard lock(handle_mutex_);
        if (ticker_) {
            if (ticker_->joinable()) ticker_->join();
            ticker_.reset();
        }
    }
    {
        std::lock_guard lock(shared_->mutex);
        shared_->flush();
    }
    return shared_->ticker_failed.exchange(false);
}

bool Emitter::has_ticker() const {
    std::lock_guard lock(handle_mutex_);
    return ticker_.has_value();
}

}  // namespace tolvar::chat::service
