// The stored setting enumerations and their JSON texts. The texts are the
// stored form; their order is the declaration order (index 0 first).
#pragma once

#include <array>
#include <string_view>

#include "settings/codec.h"

namespace tolvar::settings {

// The enumerator's number is the index into its texts, so each list here must keep the order of
// its texts below. Theme::dark is 2 and texts[2] is "dark"; reordering one side alone would change
// what stored settings mean.
enum class Theme { system, light, dark };
enum class ThemePack { none, aurora, orbit, circuit, holo };
enum class ColourPack { none, ocean, forest, ember };
enum class SendKey { enter, ctrl_enter };
enum class BotStyle { full, head, off };
enum class MemoryCaptureMode { ask, automatic };
// Here automatic is 2, but in MemoryCaptureMode it is 1, so convert between the two by name, not
// by number.
enum class MemorySaveMode { off, ask, automatic };
enum class SyncFrequency { automatic, every_15m, manual };
enum class AssistantCharacter { pip, nova, milo, luma, atlas, custom };
enum class Language { system, en, ar, ur, es, fr, de, pt_br, hi, tr, id, ja, zh_hans };
enum class CacheKind { f16, q8_0, q4_0 };
enum class ReasoningEffort { off, low, medium, high };

// The array takes its size from the texts given, so the compiler does not notice a missing one;
// text_of would then index past the end for the last enumerator.
#define TOLVAR_ENUM_TEXTS(Type, Name, ...)                                            \
    template <>                                                                       \
    struct EnumTexts<Type> {                                                          \
        static constexpr std::string_view name = Name;                                \
        static constexpr auto texts = std::to_array<std::string_view>({__VA_ARGS__}); \
    }

TOLVAR_ENUM_TEXTS(Theme, "Theme", "system", "light", "dark");
TOLVAR_ENUM_TEXTS(ThemePack, "ThemePack", "none", "aurora", "orbit", "circuit", "holo");
TOLVAR_ENUM_TEXTS(ColourPack, "ColourPack", "none", "ocean", "forest", "ember");
TOLVAR_ENUM_TEXTS(SendKey, "SendKey", "enter", "ctrl_enter");
TOLVAR_ENUM_TEXTS(BotStyle, "BotStyle", "full", "head", "off");
// Stored as "auto", a C++ keyword that cannot name an enumerator.
TOLVAR_ENUM_TEXTS(MemoryCaptureMode, "MemoryCaptureMode", "ask", "auto");
TOLVAR_ENUM_TEXTS(MemorySaveMode, "MemorySaveMode", "off", "ask", "auto");
// "15m" starts with a digit, hence the enumerator every_15m.
TOLVAR_ENUM_TEXTS(SyncFrequency, "SyncFrequency", "auto", "15m", "manual");
TOLVAR_ENUM_TEXTS(AssistantCharacter, "AssistantCharacter", "pip", "nova", "milo", "luma", "atlas", "custom");
// The stored tags use a hyphen and capitals, and matching is exact, so "pt_br" would be refused.
TOLVAR_ENUM_TEXTS(Language, "Language", "system", "en", "ar", "ur", "es", "fr", "de", "pt-BR", "hi", "tr", "id", "ja",
                  "zh-Hans");
TOLVAR_ENUM_TEXTS(CacheKind, "CacheKind", "f16", "q8_0", "q4_0");
TOLVAR_ENUM_TEXTS(ReasoningEffort, "ReasoningEffort", "off", "low", "medium", "high");

#undef TOLVAR_ENUM_TEXTS

}  // namespace tolvar::settings
