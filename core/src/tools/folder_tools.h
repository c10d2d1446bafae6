// folder_list and folder_read: the model's view into the one folder the
// person picked, never outside it (hidden names refused, links leading out
// refused or left out, files opened beneath the grant's own descriptor).
#pragma once

#include <memory>
#include <utility>

#include "tools/folder_grant.h"
#include "tools/spec.h"

namespace tolvar::tools {

inline constexpr std::size_t max_listed_entries = 200;
inline constexpr std::uintmax_t max_read_bytes = 1048576;
inline constexpr std::size_t max_read_chars = 6000;

class FolderList final : public Tool {
public:
    explicit FolderList(std::shared_ptr<FolderGrant> grant);
    const ToolSpec& spec() const override { return spec_; }
    std::string describe(const json::Value& arguments) const override;
    RunResult run(const CallContext& context, const json::Value& arguments) const override;

private:
    ToolSpec spec_;
    std::shared_ptr<FolderGrant> grant_;
};

class FolderRead final : public Tool {
public:
    explicit FolderRead(std::shared_ptr<FolderGrant> grant);
    const ToolSpec& spec() const override { return spec_; }
    std::string describe(const json::Value& arguments) const override;
    RunResult run(const CallContext& context, const json::Value& arguments) const override;

private:
    ToolSpec spec_;
    std::shared_ptr<FolderGrant> grant_;
};

// The pair, both on the same grant, list first.
std::pair<ToolPtr, ToolPtr> folder_tools(std::shared_ptr<FolderGrant> grant);

// Whether a file name ends in one of the text extensions.
bool is_text_file_name(std::string_view name);

}  // namespace tolvar::tools
