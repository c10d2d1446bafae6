// What a benchmark outside the app needs to talk to the app's engine itself:
// the running engine's address and key, and the first chat request body the
// app sent it. Test-hook builds only; each note is written only when
// TOLVAR_TEST_ENGINE_NOTES names a folder.
#pragma once

#if TOLVAR_TEST_HOOKS

#include <string_view>

#include "engine/client.h"

namespace tolvar::engine::test_notes {

// "endpoint.json": {"port", "apiKey", "socket"}, written on every ready engine.
void note_endpoint(const EngineEndpoint& endpoint);
// "chat-request.json": the first chat body only, so later requests pay one load.
void note_chat_body(std::string_view body);

}  // namespace tolvar::engine::test_notes

#endif
