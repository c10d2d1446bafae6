// Erase everything: stop every service that holds the data folder, close the
// store, delete the folder's entries (the models may stay) and the app's
// saved keys, then restart the app empty.
//
// One rule: nothing waits without a limit. The whole erase has 25 s, every
// stop step and the key removal a budget of its own, and the give-up flags
// stop late work at its next check; the two notes in the data folder let the
// next start finish what an interrupted erase left.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core_error.h"
#include "secrets/store.h"

namespace tolvar::commands::settings {

inline constexpr std::chrono::milliseconds erase_budget{25'000};
inline constexpr std::chrono::milliseconds keys_budget{3'000};

using GiveUp = std::shared_ptr<std::atomic<bool>>;

// Runs work on the thread "tolvar-erase" and waits for it within budget;
// past the budget it raises give_up and answers, leaving the thread running.
Result<> run_within(std::chrono::milliseconds budget, const GiveUp& give_up, std::function<Result<>()> work);

struct KeyRemoval {
    GiveUp erase_given_up;
    GiveUp step_given_up;
    std::shared_ptr<std::atomic<std::uint64_t>> generation;
    std::uint64_t generation_at_start = 0;
};

// "provider-key:{id}" for each id, every other entry the store lists (only
// the app's own), then "at-rest-key".
Result<> remove_saved_keys(secrets::SecretStore& secrets, const std::vector<std::string>& ids, const KeyRemoval& checks);

// The chat-server ids whose keys the lost-key recovery removes.
const std::vector<std::string>& lost_key_provider_ids();

}  // namespace tolvar::commands::settings
