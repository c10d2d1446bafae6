// The computer's loop for one request stream of an admitted connection:
// picture pieces first, then exactly one request (pair, hello, chat, resume
// or cancel), answered and, for a chat, streamed from its reply state.
//
// One rule: every frame read waits at most the frame limit; a stream that
// breaks while a reply runs leaves the reply to the orphan watchdog, so a
// device that resumes in time finds it still writing.
#pragma once

#include <memory>

#include "host.h"
#include "stream.h"

namespace tolvar::link::host {

inline constexpr std::size_t max_text_chunk = 65'536;

void serve(const std::shared_ptr<Host>& host, const std::shared_ptr<Conn>& conn, const Duplex& stream);

}  // namespace tolvar::link::host
