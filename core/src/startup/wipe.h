// The pending erase: erasing everything the app keeps in the data folder,
// and finishing at the next start what an erase could not remove.
//
// Two notes carry unfinished work across restarts: ".tolvar-erase-pending"
// lists entries not yet removed, ".tolvar-erase-keys-pending" the saved keys
// still to delete. Nothing is ever removed that was changed after the note.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"

namespace tolvar::startup::wipe {

inline constexpr std::string_view pending_note = ".tolvar-erase-pending";
inline constexpr std::string_view keys_note = ".tolvar-erase-keys-pending";
inline constexpr std::string_view keys_note_tmp = ".tolvar-erase-keys-pending.tmp";

struct EraseOutcome {
    std::vector<std::string> removed;
    std::uint64_t keys_removed = 0;
    bool models_kept = false;
};

using DeleteKey = std::function<Result<>(std::string_view item_name)>;
using GivenUp = std::function<bool()>;
// Every entry the keychain holds for this install; empty: it cannot list them.
using ListKeys = std::function<std::expected<std::vector<std::string>, std::string>()>;

inline constexpr std::string_view at_rest_key_name = "at-rest-key";

// The saved keys an erase removes before the at-rest key, in order: each
// provider's key, then every other entry the keychain lists (this device's
// sync key among them). The at-rest key goes last, once nothing else needs it.
std::vector<std::string> saved_key_names(const std::vector<std::string>& provider_ids, const std::vector<std::string>& listed);

Result<EraseOutcome> erase_everything(const std::filesystem::path& data_folder, const std::vector<std::string>& key_ids,
                                      const DeleteKey& delete_key, bool remove_models, const GivenUp& given_up,
                                      const ListKeys& list_keys = {});

// Never fails; answers the names it removed.
std::vector<std::string> finish_pending(const std::filesystem::path& data_folder);

std::vector<std::string> pending_key_ids(const std::filesystem::path& data_folder);
bool keys_note_exists(const std::filesystem::path& data_folder);
std::expected<void, std::error_code> note_pending_keys(const std::filesystem::path& data_folder,
                                                       const std::vector<std::string>& ids);
void clear_pending_keys(const std::filesystem::path& data_folder);

// Removes one entry without following a symbolic link.
std::error_code remove_entry(const std::filesystem::path& path);

}  // namespace tolvar::startup::wipe
