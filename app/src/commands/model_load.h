// The model-load and waiting commands: warm a model and follow warm-ups,
// hold a message until a model can answer it, list or withdraw held
// messages, hear background replies, the download checks (Wi-Fi, metered
// network, disk space), a model's expected speed, and the built-in system
// model, which Linux does not offer.
//
// One rule: each command decodes, gates a write before anything else, and
// hands the work to the automatic model loading or the service that owns
// it; the asynchronous ones run it as one blocking task.
#pragma once

#include "ipc/host.h"

namespace tolvar::commands::model_load {

inline constexpr std::uint64_t wifi_ask_over_bytes = 1'000'000'000;

void register_model_load_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::model_load
