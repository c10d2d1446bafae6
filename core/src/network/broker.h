// The consent broker: holds the questions that wait for the person, hands
// each to every window that listens, takes the person's answer and wakes the
// threads that wait for it; once a question is settled every window is told,
// so none keeps showing it.
//
// One rule: one question per destination and words at a time. Askers with
// the same host, purpose and words join one question; different words for a
// destination whose question is still open wait until it is settled and are
// then told to ask again. No broker lock is held while a listener or an
// asker's callback runs, so a listener may answer from inside its send.
//
// What windows are told is one numbered stream: each question asked,
// shown again or settled is numbered under the same lock that changes it,
// and a subscription takes what waits and its place in the stream under
// that lock too. One thread at a time tells the stream in order, so a
// window hears every change after what it was first shown, once each, and
// never hears a question after its settling. A call that added to the
// stream returns once it is told, unless it runs inside a listener: then
// it is told right after the call it runs in. So a listener may answer or
// subscribe from inside a call, but never asks: its question would wait
// behind the call that asks it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core_error.h"
#include "network/consent.h"

namespace tolvar::network {

class ConsentBroker final : public ConsentAsker {
public:
    static constexpr std::chrono::milliseconds default_time_limit{300'000};

    explicit ConsentBroker(std::chrono::milliseconds time_limit = default_time_limit);

    std::optional<ConsentAnswer> ask(const ConsentQuestion& question, const OnAnswer& on_answer) override;
    // Asked before the person's short profile goes to a chat server; nothing
    // is remembered either way.
    bool ask_profile(std::string_view label, std::string_view host, const std::optional<std::string>& thread_id);
    Result<> answer(const std::string& request_id, ConsentDecision decision, const std::optional<std::string>& text);
    void subscribe(std::shared_ptr<ConsentListener> listener);
    std::vector<ConsentRequest> waiting_requests();

private:
    struct Pending {
        std::string request_id;
        ConsentQuestion question;
        std::optional<ConsentAnswer> answer;
        std::size_t waiters = 1;
    };

    // One change a window hears: a question to show, the settling of one,
    // or what waited when one window subscribed (told to it alone).
    struct Told {
        std::uint64_t number = 0;
        std::optional<ConsentRequest> request;
        std::optional<std::string> settled;
        std::shared_ptr<ConsentListener> only;
        std::vector<ConsentRequest> waiting;
    };
    struct Subscriber {
        std::shared_ptr<ConsentListener> listener;
        std::uint64_t after = 0;  // hears what is numbered past this
    };

    static ConsentRequest request_of(const Pending& pending, std::uint64_t waiting,
                                     const std::optional<std::string>& thread_id);
    std::list<Pending>::iterator find(const std::string& request_id);
    std::size_t waiting_count() const;
    std::vector<ConsentRequest> waiting_locked() const;
    // Each takes the held lock, may let it go while windows are told, and
    // holds it again on return.
    void tell(std::unique_lock<std::mutex>& lock, Told told);
    void tell_in_order(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Pending> pending_;
    std::uint64_t counter_ = 0;

    std::vector<Subscriber> listeners_;
    std::deque<Told> to_tell_;
    std::uint64_t numbered_ = 0;
    std::uint64_t told_ = 0;
    std::optional<std::thread::id> teller_;
    std::condition_variable told_changed_;

    std::chrono::milliseconds time_limit_;
};

}  // namespace tolvar::network
