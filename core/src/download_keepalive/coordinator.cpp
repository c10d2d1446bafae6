/*
 * Folds the running downloads into one summary and decides, call by call, whether the display must
 * change. A start or progress call stores its entry first, recomputes the summary from all
 * entries, and compares it with the values remembered from the last one sent; finish and stop take
 * entries away, and a shown display is cleared once none are left. A result of nothing leaves the
 * remembered values alone, so later calls still measure against what was last sent. There is no
 * lock here, so callers must keep calls from overlapping.
 */
#include "download_keepalive/coordinator.h"

#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "utf8.h"

namespace tolvar::download_keepalive {

namespace {

using Kind = KeepAliveUpdate::Kind;

// A sum past 64 bits sticks at the maximum instead of wrapping round to a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

ActiveEntry* find(std::vector<ActiveEntry>& entries, std::string_view id) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const ActiveEntry& e) { return e.id == id; });
    return it == entries.end() ? nullptr : &*it;
}

}  // namespace

std::string label(std::string_view id, std::string_view display_name) {
    auto name = utf8::trim(display_name);
    if (!name.empty()) return std::string(name);
    if (id == "__default__") return {};
    return std::string(utf8::trim(id));
}

std::string size_text(std::uint64_t n) {
    if (n < 1'000) return fmt::format("{} B", n);
    // Rounds to the nearest unit, halves up, with the unit chosen before rounding: 1,499 gives "1
    // KB", 1,500 gives "2 KB" and 999,500 gives "1000 KB".
    if (n < 1'000'000) return fmt::format("{} KB", (n + 500) / 1'000);
    if (n < 1'000'000'000) return fmt::format("{} MB", (n + 500'000) / 1'000'000);
    return fmt::format("{:.1f} GB", static_cast<double>(n) / 1e9);
}

std::optional<Summary> Coordinator::summary() const {
    if (entries_.empty()) return std::nullopt;
    Summary s;
    s.title = entries_.size() == 1 ? entries_.front().label
                                   : fmt::format("{} (+{} more)", entries_.front().label, entries_.size() - 1);
    bool downloading = false, every_total_known = true;
    std::uint64_t done = 0, total = 0;
    for (const auto& e : entries_) {
        downloading = downloading || !e.verifying;
        every_total_known = every_total_known && e.total != 0;
        done = saturating_add(done, e.done);
        total = saturating_add(total, e.total);
    }
    // One entry without a size makes the whole total unknown: a sum that left it out would
    // overstate the percentage.
    const std::uint64_t total_known = every_total_known ? total : 0;
    s.indeterminate = total_known == 0 || !downloading;
    s.checking = !downloading;
    if (!s.indeterminate) {
        auto shown = std::min(done, total_known);
        // The product is taken in 128 bits because shown * 100 can pass 64. Division rounds down,
        // so 999 of 1,000 bytes is 99, and 100 appears only when done reaches the total.
        s.percent = static_cast<std::uint32_t>(std::min<unsigned __int128>(
            static_cast<unsigned __int128>(shown) * 100 / total_known, 100));
        s.done_text = size_text(done);
        s.total_text = size_text(total_known);
    } else {
        s.percent = downloading ? 0 : 100;
        if (done != 0 || total_known != 0) {
            s.done_text = size_text(done);
            if (total_known != 0) s.total_text = size_text(total_known);
        }
    }
    if (downloading) {
        s.phase = "downloading";
        s.detail = s.total_text.empty() ? s.done_text
                                        : fmt::format("{}% · {} / {}", s.percent, s.done_text, s.total_text);
    } else {
        s.phase = "verifying";
        s.detail = total != 0 ? fmt::format("Checking · {}", size_text(total)) : "Checking file integrity";
    }
    return s;
}

void Coordinator::remember(Clock::time_point now, const Summary& s) {
    last_at_ = now;
    determinate_ = !s.indeterminate;
    percent_ = s.percent;
    checking_ = s.checking;
    indeterminate_ = s.indeterminate;
    title_ = s.title;
}

// Back to the members' initial values, so the next start or progress is a first show.
void Coordinator::rest() {
    shown_ = false;
    last_at_.reset();
    determinate_ = false;
    percent_ = 0;
    checking_ = false;
    indeterminate_ = true;
    title_.clear();
}

KeepAliveUpdate Coordinator::start(Clock::time_point now, std::string_view id, std::string_view display_name) {
    if (auto* e = find(entries_, id)) {
        e->label = label(id, display_name);
        e->verifying = false;
    } else {
        entries_.push_back({std::string(id), label(id, display_name), 0, 0, false});
    }
    auto s = *summary();
    if (!shown_) {
        remember(now, s);
        shown_ = true;
        return {Kind::show, std::move(s)};
    }
    if (s.title == title_) return {};
    remember(now, s);
    return {Kind::update, std::move(s)};
}

KeepAliveUpdate Coordinator::progress(Clock::time_point now, std::string_view id, std::string_view display_name,
                                      std::uint64_t done, std::uint64_t total, bool verifying) {
    if (auto* e = find(entries_, id)) {
        // The label is empty for "__default__" without a display name; the one given earlier then
        // stays.
        if (auto named = label(id, display_name); !named.empty()) e->label = std::move(named);
        e->done = done;
        e->total = total;
        e->verifying = verifying;
    } else {
        entries_.push_back({std::string(id), label(id, display_name), done, total, verifying});
    }
    auto s = *summary();
    if (!shown_) {
        remember(now, s);
        shown_ = true;
        return {Kind::show, std::move(s)};
    }
    const bool same_kind = s.checking == checking_ && s.indeterminate == indeterminate_;
    const bool changed = !same_kind || s.title != title_;
    // From 99 to 100 is one point, too small for the step test below, so completion is caught
    // here.
    const bool reached_full = !s.indeterminate && s.percent == 100 && (percent_ != 100 || !determinate_);
    // A clock that reads earlier than the remembered instant has not passed a second.
    const bool second_passed = !last_at_ || (now >= *last_at_ && now - *last_at_ >= std::chrono::seconds(1));
    bool update = changed || reached_full || second_passed;
    if (!s.indeterminate) {
        // The step is measured from the last percentage sent, so slow progress adds up: after 10,
        // 11 waits within the second and 12 goes out at once. The larger value comes first because
        // both are unsigned and a new download can lower the percentage.
        const auto step = s.percent > percent_ ? s.percent - percent_ : percent_ - s.percent;
        update = update || !determinate_ || step > 1;
    }
    if (!update) return {};
    remember(now, s);
    return {Kind::update, std::move(s)};
}

KeepAliveUpdate Coordinator::finish(Clock::time_point now, std::string_view id) {
    const auto before = entries_.size();
    std::erase_if(entries_, [&](const ActiveEntry& e) { return e.id == id; });
    // An unknown id, or a second finish for the same one, changes nothing.
    if (entries_.size() == before) return {};
    if (!entries_.empty()) {
        auto s = *summary();
        remember(now, s);
        return {Kind::update, std::move(s)};
    }
    if (!shown_) return {};
    rest();
    return {Kind::clear, std::nullopt};
}

KeepAliveUpdate Coordinator::stop() {
    entries_.clear();
    if (!shown_) return {};
    rest();
    return {Kind::clear, std::nullopt};
}

}  // namespace tolvar::download_keepalive
