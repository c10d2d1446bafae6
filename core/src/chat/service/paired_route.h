// A turn answered on a paired computer: the person's text, files and
// thinking choice go through the device link's RemoteChat, the streamed
// answer flows into the stored message and out to the watcher like a local
// one, and the turn ends like a local reply.
//
// One rule: when the computer fails, the text it sent so far stays in the
// message, finished "error", and the failure goes back to the worker.
#pragma once

#include "chat/model_ref.h"
#include "chat/remote.h"
#include "chat/service/failure.h"
#include "chat/service/service.h"
#include "chat/service/sinks.h"

namespace tolvar::chat::service {

// The chat service's RemoteSink: text into the reply sink, counts out as a
// memories event.
class RemoteReplySink final : public remote::RemoteSink {
public:
    RemoteReplySink(ReplySink& inner, Emitter& emitter) : inner_(inner), emitter_(emitter) {}
    void token(std::string_view piece) override;
    void memories(std::uint32_t used, std::uint32_t available) override;

private:
    ReplySink& inner_;
    Emitter& emitter_;
};

std::expected<void, Failure> reply_on_paired_computer(Inner& inner, ReplyJob& job, Emitter& emitter,
                                                      const Thread& thread, const ModelRefView& model);

}  // namespace tolvar::chat::service
