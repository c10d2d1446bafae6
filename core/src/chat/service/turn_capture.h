// Memory around a turn: whether an after-turn proposal only repeats the fact
// a remember request of the same turn already saved, and the normal form
// such texts are compared in when they carry no content words.
//
// One rule: pure functions of their texts; a capitalised word of the
// proposal that neither the saved fact nor its source has makes it new.
#pragma once

#include <string>
#include <string_view>

namespace tolvar::chat::service {

// Lower-cased, its letter-and-digit words joined by single spaces.
std::string normalize_words(std::string_view text);
// source is the text the saved fact was taken from.
bool repeats_saved_fact(std::string_view proposal, std::string_view saved, std::string_view source);

}  // namespace tolvar::chat::service
