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
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

    static ConsentRequest request_of(const Pending& pending, std::uint64_t waiting,
                                     const std::optional<std::string>& thread_id);
    std::list<Pending>::iterator find(const std::string& request_id);
    std::size_t waiting_count() const;
    void tell(const std::function<bool(ConsentListener&)>& told);
    void broadcast(const ConsentRequest& request);
    void broadcast_settled(const std::string& request_id);

    std::mutex pending_mutex_;
    std::condition_variable changed_;
    std::list<Pending> pending_;
    std::uint64_t counter_ = 0;

    std::mutex listeners_mutex_;
    std::vector<std::shared_ptr<ConsentListener>> listeners_;

    std::chrono::milliseconds time_limit_;
};

}  // namespace tolvar::network
