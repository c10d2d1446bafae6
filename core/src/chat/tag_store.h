// TagStore: the complete tag list of one thread.
//
// One rule: a tag is one key (its full Unicode lower case) however it is
// typed, and keeps the spelling it was first saved with anywhere in the
// store. A list is checked whole before anything is written, so a refused
// list leaves the stored tags as they were.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::chat {

inline constexpr std::size_t max_tags_per_thread = 20;
inline constexpr std::size_t max_tag_chars = 32;

// The trimmed tag; none for a blank tag (skipped); or the sentence refusing it.
Result<std::optional<std::string>> normalize_tag(std::string_view raw);

class TagStore {
public:
    explicit TagStore(db::Connection& conn) : conn_(conn) {}

    // Checks the thread and the list; writes nothing.
    Result<> validate_tags(std::string_view thread_id, const std::vector<std::string>& raw);
    // Replaces the thread's tags; answers the stored spellings ordered by key.
    Result<std::vector<std::string>> set_tags(std::string_view thread_id, const std::vector<std::string>& raw);

private:
    struct Prepared {
        std::string tag;
        std::string key;
    };
    Result<std::vector<Prepared>> prepare(std::string_view thread_id, const std::vector<std::string>& raw);
    db::Connection& conn_;
};

}  // namespace tolvar::chat
