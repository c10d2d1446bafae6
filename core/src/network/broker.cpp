#include "network/broker.h"

#include <fmt/format.h>

#include <algorithm>

namespace tolvar::network {

namespace {

constexpr std::string_view edit_needs_words = "an edit needs the words to send";
constexpr std::string_view not_editable = "this request cannot be edited; only the text shown can be sent";
constexpr std::string_view edited_empty = "an edited request cannot be empty";

}  // namespace

ConsentBroker::ConsentBroker(std::chrono::milliseconds time_limit) : time_limit_(time_limit) {}

ConsentRequest ConsentBroker::request_of(const Pending& p, std::uint64_t waiting,
                                         const std::optional<std::string>& thread_id) {
    const auto& q = p.question;
    return ConsentRequest{p.request_id, q.host,     q.purpose, q.profile, q.exact_text,
                          q.editable,   q.masked, waiting,   thread_id};
}

std::list<ConsentBroker::Pending>::iterator ConsentBroker::find(const std::string& request_id) {
    return std::ranges::find_if(pending_, [&](const Pending& p) { return p.request_id == request_id; });
}

std::size_t ConsentBroker::waiting_count() const {
    return static_cast<std::size_t>(std::ranges::count_if(pending_, [](const Pending& p) { return !p.answer; }));
}

// Each window is told outside the listeners' lock: a window may answer from
// inside its own send, and that answer settles the question, which tells
// every window again. Those that say they are gone are dropped after.
void ConsentBroker::tell(const std::function<bool(ConsentListener&)>& told) {
    std::vector<std::shared_ptr<ConsentListener>> now;
    {
        std::lock_guard lock(listeners_mutex_);
        now = listeners_;
    }
    std::vector<ConsentListener*> gone;
    for (const auto& l : now)
        if (!told(*l)) gone.push_back(l.get());
    if (gone.empty()) return;
    std::lock_guard lock(listeners_mutex_);
    std::erase_if(listeners_, [&](const std::shared_ptr<ConsentListener>& l) { return std::ranges::find(gone, l.get()) != gone.end(); });
}

void ConsentBroker::broadcast(const ConsentRequest& request) {
    tell([&](ConsentListener& l) { return l.send(request); });
}

void ConsentBroker::broadcast_settled(const std::string& request_id) {
    tell([&](ConsentListener& l) { return l.settled(request_id); });
}

std::optional<ConsentAnswer> ConsentBroker::ask(const ConsentQuestion& question, const OnAnswer& on_answer) {
    std::unique_lock lock(pending_mutex_);
    std::size_t waiting = waiting_count();
    std::string request_id;

    auto same_destination = std::ranges::find_if(pending_, [&](const Pending& p) {
        return p.question.host == question.host && p.question.purpose == question.purpose;
    });
    if (same_destination != pending_.end()) {
        if (!same_destination->answer && same_destination->question.exact_text == question.exact_text) {
            ++same_destination->waiters;
            request_id = same_destination->request_id;
            const auto& theirs = same_destination->question.thread_id;
            // The window shows which conversation asks; a joiner from another
            // conversation is shown too, under the same request id.
            if (question.thread_id && theirs != question.thread_id) {
                auto request = request_of(*same_destination, waiting == 0 ? 0 : waiting - 1, question.thread_id);
                lock.unlock();
                broadcast(request);
                lock.lock();
            }
        } else {
            std::string settling = same_destination->request_id;
            changed_.wait(lock, [&] { return find(settling) == pending_.end(); });
            return std::nullopt;
        }
    } else {
        ++counter_;
        request_id = fmt::format("consent-{}", counter_);
        pending_.push_back(Pending{request_id, question, std::nullopt, 1});
        auto request = request_of(pending_.back(), waiting, question.thread_id);
        lock.unlock();
        broadcast(request);
        lock.lock();
    }

    auto deadline = std::chrono::steady_clock::now() + time_limit_;
    while (true) {
        auto it = find(request_id);
        if (it->answer) {
            ConsentAnswer copy = *it->answer;
            lock.unlock();
            if (on_answer) on_answer(copy);
            lock.lock();
            it = find(request_id);
            if (--it->waiters == 0) pending_.erase(it);
            lock.unlock();
            changed_.notify_all();
            return copy;
        }
        if (std::chrono::steady_clock::now() < deadline) {
            changed_.wait_until(lock, deadline);
            continue;
        }
        it->answer = ConsentAnswer{ConsentDecision::deny, std::nullopt, true};
        changed_.notify_all();
        lock.unlock();
        broadcast_settled(request_id);
        lock.lock();
    }
}

Result<> ConsentBroker::answer(const std::string& request_id, ConsentDecision decision,
                               const std::optional<std::string>& text) {
    {
        std::lock_guard lock(pending_mutex_);
        auto it = std::ranges::find_if(pending_, [&](const Pending& p) { return p.request_id == request_id && !p.answer; });
        if (it == pending_.end()) return std::unexpected(CoreError(errors::UnknownConsentRequest{request_id}));
        const auto& q = it->question;
        std::string words;
        if (decision == ConsentDecision::edit) {
            if (!text) return std::unexpected(CoreError::invalid_setting("text", edit_needs_words));
            if (!q.editable) return std::unexpected(CoreError::invalid_setting("text", not_editable));
            if (is_blank(*text)) return std::unexpected(CoreError::invalid_setting("text", edited_empty));
            words = *text;
        } else if (decision == ConsentDecision::deny || !text || *text == q.exact_text) {
            words = q.exact_text;
        } else if (q.editable) {
            if (is_blank(*text)) return std::unexpected(CoreError::invalid_setting("text", edited_empty));
            words = *text;
        } else {
            return std::unexpected(CoreError::invalid_setting("text", not_editable));
        }
        it->answer = ConsentAnswer{decision, std::move(words), false};
    }
    changed_.notify_all();
    broadcast_settled(request_id);
    return {};
}

void ConsentBroker::subscribe(std::shared_ptr<ConsentListener> listener) {
    auto replay = waiting_requests();
    bool keeps = true;
    for (auto& request : replay) keeps = listener->send(std::move(request)) && keeps;
    if (!keeps) return;
    std::lock_guard lock(listeners_mutex_);
    std::erase_if(listeners_, [](const std::shared_ptr<ConsentListener>& l) { return l->gone(); });
    listeners_.push_back(std::move(listener));
}

std::vector<ConsentRequest> ConsentBroker::waiting_requests() {
    std::lock_guard lock(pending_mutex_);
    std::size_t waiting = waiting_count();
    std::vector<ConsentRequest> out;
    for (const auto& p : pending_)
        if (!p.answer) out.push_back(request_of(p, waiting - 1, p.question.thread_id));
    return out;
}

bool ConsentBroker::ask_profile(std::string_view label, std::string_view host,
                                const std::optional<std::string>& thread_id) {
    ConsentQuestion question;
    question.host = std::string(host);
    question.purpose = NetPurpose::cloud_provider;
    question.profile = true;
    question.thread_id = thread_id;
    question.exact_text = fmt::format(
        "Also send your short profile (what Tolvar knows about how you like answers) to {} ({})? It is read from "
        "your Use-in-answers memories; private memories are not in it.",
        host, label);
    for (int call = 0; call < most_asks; ++call) {
        auto answer = ask(question, nullptr);
        if (!answer) continue;
        return answer->decision == ConsentDecision::allow_once || answer->decision == ConsentDecision::always;
    }
    return false;
}

}  // namespace tolvar::network
