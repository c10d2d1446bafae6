// The bridge functions of the system's own on-device language model, in the
// plain C form every bridge function takes. Linux has no such model: the
// availability is always 2 (not eligible), and an answer ends at once with
// end code 2 on a thread of its own, as the callbacks' contract says.
#pragma once

#include <cstdint>

extern "C" {

typedef bool (*tolvar_sysmodel_text_fn)(void* context, const char* text);
typedef void (*tolvar_sysmodel_end_fn)(void* context, std::int32_t code, const char* message);

std::int32_t tolvar_sysmodel_availability(void);
void tolvar_sysmodel_respond(const char* instructions, const char* prompt, void* context,
                             tolvar_sysmodel_text_fn on_text, tolvar_sysmodel_end_fn on_end);
}
