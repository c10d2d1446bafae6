// MigratingStore: the current service first; an entry found only under the
// older service is copied over, checked, and only then removed from it.
#include <algorithm>
#include <cstdio>

#include "secrets/store.h"

namespace tolvar::secrets {

namespace {

// Puts two stores behind one interface, so that entries move from the old service to the current
// one as they are read. Both kinds of read fall back to the old store only when the current one
// clearly has no entry, then hand what they find to move_entry. New values go to the current store
// alone, while remove and list deal with both. A failed move is reported on stderr and does not
// spoil the read that started it. The in-memory store offers the same operations on a map, with
// switches that imitate failures.
constexpr const char* move_failed = "tolvar secrets: a keychain entry could not be moved to the new service; it stays where it is\n";
constexpr const char* old_kept = "tolvar secrets: a moved keychain entry could not be removed from the old service\n";

}  // namespace

SharedSecretStore migrating_store() {
    return std::make_shared<MigratingStore>(std::make_shared<KeychainSecretStore>(std::string(current_service)),
                                            std::make_shared<KeychainSecretStore>(std::string(old_service)));
}

void MigratingStore::move_entry(std::string_view name, const std::string& value) {
    if (!current_->set(name, value)) {
        std::fputs(move_failed, stderr);
        return;
    }
    // Reads the entry back before the old copy is given up. A failed read, an absent entry or a
    // different value each leave the old one in place.
    auto back = current_->get(name);
    if (!back || !*back || **back != value) {
        std::fputs(move_failed, stderr);
        return;
    }
    // If this fails both services hold the entry; later reads find the current one first, and list
    // merges the two names.
    if (!old_->remove(name)) std::fputs(old_kept, stderr);
}

SecretResult<std::optional<std::string>> MigratingStore::get(std::string_view name) {
    auto value = current_->get(name);
    // Errors return here as well. Falling through on an error could copy an old value over a newer
    // one that merely could not be read.
    if (!value || *value) return value;
    auto old = old_->get(name);
    if (!old || !*old) return old;
    move_entry(name, **old);
    // The value read from the old service is returned whether or not the move succeeded.
    return old;
}

SecretResult<QuietRead> MigratingStore::get_quiet(std::string_view name) {
    auto read = current_->get_quiet(name);
    // NeedsPrompt also stops here, since the current store may hold the entry behind a lock.
    if (!read || read->kind != QuietRead::Kind::Missing) return read;
    auto old = old_->get_quiet(name);
    if (!old || old->kind != QuietRead::Kind::Found) return old;
    move_entry(name, old->value);
    return old;
}

SecretResult<> MigratingStore::set(std::string_view name, std::string_view value) { return current_->set(name, value); }

// The old service is cleared too, because an entry left there would be found by the next get and
// copied back. If the current store fails, the old one is not touched.
SecretResult<> MigratingStore::remove(std::string_view name) {
    if (auto removed = current_->remove(name); !removed) return removed;
    (void)old_->remove(name);
    return {};
}

SecretResult<std::vector<std::string>> MigratingStore::list() {
    auto names = current_->list();
    if (!names) return names;
    if (old_->can_list()) {
        auto old = old_->list();
        // A failure in either store fails the whole call, so a partial list is not passed off as
        // complete.
        if (!old) return old;
        names->insert(names->end(), old->begin(), old->end());
    }
    std::sort(names->begin(), names->end());
    names->erase(std::unique(names->begin(), names->end()), names->end());
    return names;
}

// ---- in memory ---------------------------------------------------------

SecretResult<std::optional<std::string>> MemorySecretStore::get(std::string_view name) {
    std::lock_guard lock(mutex_);
    // Counted before the checks, so reads that fail count as well.
    ++prompting_reads;
    if (!reachable) return std::unexpected(std::string(no_safe_place));
    if (fail_reads) return std::unexpected(*fail_reads);
    auto it = items_.find(name);
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
}

SecretResult<QuietRead> MemorySecretStore::get_quiet(std::string_view name) {
    std::lock_guard lock(mutex_);
    // Being unreachable or locked takes precedence over fail_reads. get does not look at locked,
    // as if the prompt had been answered.
    if (!reachable || locked) return QuietRead::NeedsPrompt();
    if (fail_reads) return std::unexpected(*fail_reads);
    auto it = items_.find(name);
    if (it == items_.end()) return QuietRead::Missing();
    return QuietRead::Found(it->second);
}

SecretResult<> MemorySecretStore::set(std::string_view name, std::string_view value) {
    std::lock_guard lock(mutex_);
    if (name.empty()) return std::unexpected(std::string(refused));
    if (!reachable) return std::unexpected(std::string(no_safe_place));
    if (fail_writes) return std::unexpected(*fail_writes);
    items_.insert_or_assign(std::string(name), std::string(value));
    return {};
}

SecretResult<> MemorySecretStore::remove(std::string_view name) {
    std::lock_guard lock(mutex_);
    if (!reachable) return std::unexpected(std::string(no_safe_place));
    // An absent name still counts as success, as in the keychain store.
    if (auto it = items_.find(name); it != items_.end()) items_.erase(it);
    return {};
}

SecretResult<std::vector<std::string>> MemorySecretStore::list() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, _] : items_) names.push_back(name);
    return names;
}

}  // namespace tolvar::secrets
