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

std::vector<ConsentRequest> ConsentBroker::waiting_locked() const {
    std::size_t waiting = waiting_count();
    std::vector<ConsentRequest> out;
    for (const auto& p : pending_)
        if (!p.answer) out.push_back(request_of(p, waiting - 1, p.question.thread_id));
    return out;
}

// Numbers the change under the lock that made it, so its place in the
// stream is its place among the changes. The first thread to find nobody
// telling tells the whole stream; the others wait for theirs to be told.
// A listener answering from inside its send is on the telling thread: its
// settling waits in the stream until the call it runs in is done, so the
// windows after that one are shown the question before they hear it
// settled.
void ConsentBroker::tell(std::unique_lock<std::mutex>& lock, Told told) {
    told.number = ++numbered_;
    const std::uint64_t number = told.number;
    to_tell_.push_back(std::move(told));
    if (!teller_) {
        tell_in_order(lock);
    } else if (*teller_ != std::this_thread::get_id()) {
        told_changed_.wait(lock, [&] { return told_ >= number; });
    }
}

// Each window is told outside the lock: a window may answer from inside its
// own send. Those that say they are gone are dropped before the next change
// is told.
void ConsentBroker::tell_in_order(std::unique_lock<std::mutex>& lock) {
    teller_ = std::this_thread::get_id();
    while (!to_tell_.empty()) {
        Told told = std::move(to_tell_.front());
        to_tell_.pop_front();
        std::vector<std::shared_ptr<ConsentListener>> now;
        if (told.only) {
            now.push_back(told.only);
        } else {
            for (const auto& s : listeners_)
                if (s.after < told.number) now.push_back(s.listener);
        }
        lock.unlock();
        std::vector<ConsentListener*> gone;
        for (const auto& l : now) {
            bool keeps = true;
            if (told.only) {
                // Every waiting question is shown, even after a refusal.
                for (auto& request : told.waiting) keeps = l->send(std::move(request)) && keeps;
            } else if (told.request) {
                keeps = l->send(*told.request);
            } else {
                keeps = l->settled(*told.settled);
            }
            if (!keeps) gone.push_back(l.get());
        }
        lock.lock();
        if (!gone.empty())
            std::erase_if(listeners_, [&](const Subscriber& s) { return std::ranges::find(gone, s.listener.get()) != gone.end(); });
        told_ = told.number;
        told_changed_.notify_all();
    }
    teller_.reset();
}

std::optional<ConsentAnswer> ConsentBroker::ask(const ConsentQuestion& question, const OnAnswer& on_answer) {
    std::unique_lock lock(mutex_);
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
            if (question.thread_id && theirs != question.thread_id)
                tell(lock, Told{.request = request_of(*same_destination, waiting == 0 ? 0 : waiting - 1, question.thread_id)});
        } else {
            std::string settling = same_destination->request_id;
            changed_.wait(lock, [&] { return find(settling) == pending_.end(); });
            return std::nullopt;
        }
    } else {
        ++counter_;
        request_id = fmt::format("consent-{}", counter_);
        pending_.push_back(Pending{request_id, question, std::nullopt, 1});
        tell(lock, Told{.request = request_of(pending_.back(), waiting, question.thread_id)});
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
        tell(lock, Told{.settled = request_id});
    }
}

Result<> ConsentBroker::answer(const std::string& request_id, ConsentDecision decision,
                               const std::optional<std::string>& text) {
    std::unique_lock lock(mutex_);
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
    changed_.notify_all();
    tell(lock, Told{.settled = request_id});
    return {};
}

// The window joins the stream and is shown what waits in one step under the
// lock, so a question asked or settled meanwhile is told to it once, after
// what it was shown.
void ConsentBroker::subscribe(std::shared_ptr<ConsentListener> listener) {
    std::unique_lock lock(mutex_);
    std::erase_if(listeners_, [](const Subscriber& s) { return s.listener->gone(); });
    listeners_.push_back(Subscriber{listener, numbered_ + 1});
    tell(lock, Told{.only = std::move(listener), .waiting = waiting_locked()});
}

std::vector<ConsentRequest> ConsentBroker::waiting_requests() {
    std::lock_guard lock(mutex_);
    return waiting_locked();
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
