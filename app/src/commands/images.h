// The picture commands: make, vary and fill a picture into a chat, save a
// marked picture out, list the picture models, and read a stored picture.
// Every failure after the arguments is an ImageFailure {kind, sentence}.
#pragma once

#include "ipc/host.h"

namespace tolvar::commands::images {

void register_image_commands(ipc::BodyRegistry& registry);

}  // namespace tolvar::commands::images
