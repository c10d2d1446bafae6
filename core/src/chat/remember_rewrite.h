// chat::remember_rewrite: a fact the person asked to keep, as one short
// sentence addressed to them ("Your name is Sam."), asked of the local model
// and checked, or made by fixed rules; and the rules that turn facts about
// "the user" into the second person.
//
// One rule: rewrite_fact never fails — any model failure, unreadable answer
// or answer that fails its tests falls back to the rules.
#pragma once

#include <string>
#include <string_view>

#include "json.h"

namespace tolvar::chat::service {
class OneShot;
}

namespace tolvar::chat::remember_rewrite {

inline constexpr std::string_view REWRITE_SYSTEM =
    "Rewrite the fact the person stated as one short standalone sentence addressed to them in the second person "
    "(\"Your name is Velka.\", \"You are allergic to nuts.\"). Keep every name, number and detail; write every name "
    "with a capital letter; add nothing; no greeting. Answer as JSON: {\"sentence\": \"...\"}.";

// The answer schema the one-shot request is prepared with (limit 80 tokens).
json::Value rewrite_schema();

std::string rewrite_fact(std::string_view fact, service::OneShot* request);
std::string second_person(std::string_view fact);
std::string capitalise_name(std::string_view sentence);
std::string from_third_person(std::string_view fact);
std::string verb_after_you(std::string_view verb);

}  // namespace tolvar::chat::remember_rewrite
