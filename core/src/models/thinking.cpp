#include "models/thinking.h"

namespace tolvar::models::thinking {

void apply_off(std::string_view, std::vector<providers::ChatMessage>&) {}

}  // namespace tolvar::models::thinking
