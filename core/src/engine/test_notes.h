// What a benchmark or test outside the app needs to see of the app's engine:
// the running engine's address and key, the latest chat request body the app
// sent it, and each prompt-cache restore it asked for. Test-hook builds only;
// each note is written only when TOLVAR_TEST_ENGINE_NOTES names a folder.
#pragma once

#if TOLVAR_TEST_HOOKS

#include <string_view>

#include "engine/client.h"

namespace tolvar::engine::test_notes {

// "endpoint.json": {"port", "apiKey", "socket"}, written on every ready engine.
void note_endpoint(const EngineEndpoint& endpoint);
// "chat-request.json": the body of the latest chat request, written once its
// first words arrived (or its stream ended without any).
void note_chat_body(std::string_view body);
// "slot-restores": one line with the file name per restore asked for.
void note_slot_restore(std::string_view file_name);
// "speech-loads": one line with the model file's name per Whisper model load.
void note_speech_model_load(std::string_view file_name);

}  // namespace tolvar::engine::test_notes

#endif
