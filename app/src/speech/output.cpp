/*
 * Binds four speech commands to handlers that give fixed answers and touch no audio or shared
 * state.
 */
#include "speech/output.h"

namespace tolvar::speech {

namespace {

using ipc::Invocation;
using ipc::Outcome;

Outcome available(Invocation&) { return json::Value(false); }

Outcome voices(Invocation&) { return json::Value::array(); }

Outcome speak(Invocation& in) {
    (void)TRY(in.arg<std::string>("text"));
    (void)TRY(in.optional_arg<std::string>("voice"));
    (void)TRY(in.arg<float>("rate"));
    (void)TRY(in.arg<std::string>("lang"));
    // Reached once all four arguments decode: the command itself succeeds, and the failure to
    // speak travels as an ordinary value.
    return json::Value("failed");
}

Outcome cancel(Invocation&) { return json::Value(nullptr); }

}  // namespace

void register_speech_output_commands(ipc::BodyRegistry& registry) {
    registry.add("speech_available", available);
    registry.add("speech_voices", voices);
    registry.add("speech_speak", speak);
    registry.add("speech_cancel", cancel);
}

}  // namespace tolvar::speech
