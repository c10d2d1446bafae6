// The prompt-cache slot store: where the engine's saved slot files live
// ("engine-slots/{model folder}/{thread}.slot"), what they are called, and
// keeping their total size within a budget.
//
// One rule: names are made from safe components only, so no model id, path
// or thread id can name a file outside the store's root. Nothing here opens
// a slot file; it only lists, names and deletes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::engine {

inline constexpr std::uint64_t slot_budget_bytes = 268'435'456;

namespace slots {

// Up to 48 kept characters ([A-Za-z0-9_-], others "_"), "-" and the upper 32
// bits of the whole text's FNV-1a hash in hex; "x" when nothing was kept.
std::string safe_component(std::string_view text);
std::filesystem::path model_folder(const std::filesystem::path& root, std::string_view model_id,
                                   const std::filesystem::path& model_file);
// "{runtime}/tolvar/engine-slots-{data folder as a safe component}" when
// $XDG_RUNTIME_DIR is a folder of this user that only they can enter, else
// "{data}/engine-slots".
std::filesystem::path root_under(const std::filesystem::path& data_dir);
// The directories of root (following links), sorted; none when unlistable.
std::vector<std::filesystem::path> model_folders(const std::filesystem::path& root);

}  // namespace slots

class SlotStore {
public:
    explicit SlotStore(std::filesystem::path root) : root_(std::move(root)) {}
    // The store of a data folder. Slot files hold a chat's text as token ids
    // outside the store's encryption, so they live in the person's runtime
    // folder ($XDG_RUNTIME_DIR, in memory and gone at logout) when there is a
    // private one; else in "{data}/engine-slots", which each start clears.
    static SlotStore under(const std::filesystem::path& data_dir) { return SlotStore(slots::root_under(data_dir)); }

    const std::filesystem::path& root() const { return root_; }
    static std::string file_name(std::string_view thread_id) { return slots::safe_component(thread_id) + ".slot"; }
    std::filesystem::path path_for(std::string_view model_id, const std::filesystem::path& model_file,
                                   std::string_view thread_id) const;
    std::size_t clear_thread(std::string_view thread_id) const;
    std::size_t clear_all() const;
    std::size_t evict_to(std::uint64_t budget, const std::filesystem::path& keep) const;

private:
    std::filesystem::path root_;
};

}  // namespace tolvar::engine
