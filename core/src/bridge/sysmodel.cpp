#include "bridge/sysmodel.h"

#include <thread>

extern "C" {

std::int32_t tolvar_sysmodel_availability(void) { return 2; }

void tolvar_sysmodel_respond(const char* instructions, const char* prompt, void* context,
                             tolvar_sysmodel_text_fn on_text, tolvar_sysmodel_end_fn on_end) {
    (void)instructions;
    (void)prompt;
    (void)on_text;
    if (!on_end) return;
    // Never on the caller's thread: a caller that waits for the end on its
    // own thread would otherwise be answered before it started waiting.
    std::thread([context, on_end] { on_end(context, 2, nullptr); }).detach();
}
}
