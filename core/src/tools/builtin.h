// The two tools every registry starts with: the person's local clock, and a
// note in the assistant's name on one of the person's commitments.
#pragma once

#include <memory>

#include "db/chat_db.h"
#include "tools/spec.h"

namespace tolvar::tools {

inline constexpr std::int32_t max_utc_offset_minutes = 840;

class CurrentTime final : public Tool {
public:
    CurrentTime();
    const ToolSpec& spec() const override { return spec_; }
    std::string describe(const json::Value& arguments) const override;
    RunResult run(const CallContext& context, const json::Value& arguments) const override;

private:
    ToolSpec spec_;
};

class TaskNoteAdd final : public Tool {
public:
    TaskNoteAdd();
    const ToolSpec& spec() const override { return spec_; }
    std::string describe(const json::Value& arguments) const override;
    RunResult run(const CallContext& context, const json::Value& arguments) const override;

private:
    ToolSpec spec_;
};

// The database task_note_add writes through; until set, its runs fail with
// "the store is not ready".
void set_note_db(std::shared_ptr<db::ChatDb> db);

}  // namespace tolvar::tools
