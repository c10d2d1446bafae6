// What the tool registry asks before it offers tools to a model served by
// the local engine: did the model pass the tool-calling test? Implemented by
// the model catalogue's measured marks; shared across threads.
#pragma once

#include <string_view>

namespace tolvar::tools {

class ToolMarks {
public:
    virtual ~ToolMarks() = default;
    virtual bool passed(std::string_view model_id) const = 0;
};

}  // namespace tolvar::tools
