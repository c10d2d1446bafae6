#include "ipc/channel.h"

#include <charconv>

namespace tolvar::ipc {

struct Channel::State {
    std::shared_ptr<Page> page;
    std::uint32_t id;
    std::mutex mutex;
    std::uint64_t next = 0;

    ~State() {
        if (!page || !page->alive()) return;
        json::Value end = json::Value::object();
        end["end"] = true;
        end["count"] = next;
        page->deliver(id, json::dump(end));
    }
};

Channel::Channel(std::shared_ptr<Page> page, std::uint32_t id) : state_(std::make_shared<State>()) {
    state_->page = std::move(page);
    state_->id = id;
}

std::uint32_t Channel::id() const { return state_->id; }

bool Channel::open() const {
    std::lock_guard lock(state_->mutex);
    return state_->page && state_->page->alive();
}

std::uint64_t Channel::sent() const {
    std::lock_guard lock(state_->mutex);
    return state_->next;
}

bool Channel::send(const json::Value& event) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->page || !state_->page->alive()) return false;
    std::string frame;
    frame.reserve(128);
    frame += R"({"index":)";
    frame += std::to_string(state_->next);
    frame += R"(,"message":)";
    frame += json::dump(event);
    frame += '}';
    if (!state_->page->deliver(state_->id, std::move(frame))) return false;
    ++state_->next;
    return true;
}

std::optional<std::uint32_t> parse_channel_value(std::string_view text) {
    if (!text.starts_with(channel_prefix)) return std::nullopt;
    std::string_view digits = text.substr(channel_prefix.size());
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return id;
}

}  // namespace tolvar::ipc
