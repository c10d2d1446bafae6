// Readable model names: a hub file name, a hub model id or a stored name
// becomes the short name shown to the person ("Qwen3-8B-Q4_K_M.gguf" gives
// "Qwen3 8B"), and a hub model gets its one-line detail ("Qwen · Q4_K_M").
//
// Rule: pure text work, no I/O and no state; letter case is never changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvar::models {

std::string display_name(std::string_view text);
// "{owner} · {quant}", or the owner alone when the quant is "unknown".
std::string hub_detail(std::string_view repo, std::string_view quant);
std::optional<std::string> hub_detail_from_id(std::string_view id);

// "BF16", "F16", "F32", or "Q"/"IQ", a digit, then only A-Z, 0-9 and "_".
bool is_quant_tag(std::string_view text);
// A quant tag, or a text whose part after its first "." is one.
bool carries_quant_tag(std::string_view text);

}  // namespace tolvar::models
