#include "engine/system_model.h"

#include <algorithm>
#include <array>
#include <atomic>

#include <fmt/format.h>

#include "engine/random.h"
#include "utf8.h"

namespace tolvar::engine {

std::string_view text(SystemStatus status) {
    switch (status) {
        case SystemStatus::ready: return "ready";
        case SystemStatus::turnOn: return "turnOn";
        case SystemStatus::unsupported: return "unsupported";
        case SystemStatus::downloading: return "downloading";
        case SystemStatus::needsDownload: return "needsDownload";
    }
    return "unsupported";
}

const SystemModel* SystemModel::find(std::string_view model_id) const {
    if (id == model_id) return this;
    for (const auto& alias : aliases)
        if (alias && alias->id == model_id) return alias.get();
    return nullptr;
}

const SystemModel& SystemModel::resolve(std::string_view model_id) const {
    const SystemModel* current = this;
    // A chain that comes back to a model it passed would walk for ever; it
    // ends there instead.
    std::vector<const SystemModel*> passed{current};
    for (;;) {
        const SystemModel* next = nullptr;
        for (const auto& alias : current->aliases)
            if (alias && alias->id == model_id) {
                next = alias.get();
                break;
            }
        if (!next || std::find(passed.begin(), passed.end(), next) != passed.end()) return *current;
        passed.push_back(next);
        current = next;
    }
}

providers::ProviderResult<providers::StreamOutcome> SystemModel::stream(const providers::ChatRequest& request,
                                                                        providers::StreamSink& sink,
                                                                        const providers::CancelPair& cancel) const {
    using providers::ProviderError;
    using providers::StreamEvent;
    const SystemModel& model = resolve(request.model);
    const auto fail = [&](ProviderError error) -> providers::ProviderResult<providers::StreamOutcome> {
        sink.event(StreamEvent{StreamEvent::Failed{error}});
        return std::unexpected(std::move(error));
    };
    const auto refused = [&](std::string_view code) {
        return fail(ProviderError::Unavailable{system_model::refusal_code(code, model.id)});
    };

    auto random = random_hex(8);
    if (!random) return fail(ProviderError::Unavailable{"no random source for the answer id: " + random.error().message()});
    providers::StreamOutcome outcome;
    outcome.id = "msg_" + *random;
    sink.event(StreamEvent{StreamEvent::Started{outcome.id}});

    const SystemStatus status = model.backend ? model.backend->availability() : SystemStatus::unsupported;
    if (status != SystemStatus::ready) return refused(system_model::refusal_word(status));
    if (cancel.is_set()) {
        outcome.finish = providers::FinishReason::Cancelled{};
        sink.event(StreamEvent{StreamEvent::Finished{outcome.finish}});
        return outcome;
    }

    const auto call = system_model::build_call(request.messages);
    // The backend may call back from a thread of its own; the stop flag is
    // only written by that thread and read here after respond returned.
    std::atomic<bool> stopped{false};
    std::string& so_far = outcome.text;
    const auto error = model.backend->respond(call.instructions, call.prompt, [&](std::string_view snapshot) {
        if (cancel.is_set()) {
            stopped.store(true);
            return false;
        }
        const std::string_view piece = system_model::new_piece(so_far, snapshot);
        if (!piece.empty()) {
            std::string text(piece);
            so_far.assign(snapshot);
            sink.event(StreamEvent{StreamEvent::Text{std::move(text)}});
        }
        return true;
    });
    if (error) return refused(system_model::respond_error_code(*error));

    if (stopped.load() || cancel.is_set()) outcome.finish = providers::FinishReason::Cancelled{};
    sink.event(StreamEvent{StreamEvent::Finished{outcome.finish}});
    return outcome;
}

namespace system_model {

bool is_system_model_id(std::string_view id) {
    static constexpr std::array<std::string_view, 4> ids{"system-apple-intelligence", "system-gemini-nano",
                                                         "system-gemini-nano-fast", "system-phi-silica"};
    for (auto known : ids)
        if (known == id) return true;
    return false;
}

std::string refusal_code(std::string_view code, std::string_view model_id) {
    return fmt::format("system:{}:{}", code, model_id);
}

std::string_view refusal_word(SystemStatus status) {
    switch (status) {
        case SystemStatus::turnOn: return "off";
        case SystemStatus::downloading:
        case SystemStatus::needsDownload: return "preparing";
        default: return "unsupported";
    }
}

std::string_view respond_error_code(std::string_view word) {
    for (std::string_view kept : {"busy", "toolong", "language"})
        if (word == kept) return kept;
    return "declined";
}

SystemCall build_call(const std::vector<providers::ChatMessage>& messages) {
    SystemCall call;
    std::string lines;
    const auto add_line = [&](std::string_view label, std::string_view content) {
        if (!lines.empty()) lines += '\n';
        lines += label;
        lines += content;
    };
    for (const auto& message : messages) {
        const std::string_view content = utf8::trim(message.content);
        switch (message.role) {
            case providers::Role::system:
                if (content.empty()) break;
                if (!call.instructions.empty()) call.instructions += "\n\n";
                call.instructions += content;
                break;
            case providers::Role::user: add_line("Person: ", content); break;
            case providers::Role::assistant: add_line("Tolvar: ", content); break;
            case providers::Role::tool: add_line("", content); break;
        }
    }
    call.prompt = lines.empty() ? "Tolvar:" : lines + "\nTolvar:";
    return call;
}

std::string_view new_piece(std::string_view so_far, std::string_view snapshot) {
    std::size_t common = 0;
    while (common < so_far.size() && common < snapshot.size() && so_far[common] == snapshot[common]) ++common;
    // Bytes shared inside one character are no shared character: back off to
    // where that character begins in the snapshot.
    while (common > 0 && common < snapshot.size() &&
           (static_cast<unsigned char>(snapshot[common]) & 0xC0) == 0x80)
        --common;
    return snapshot.substr(common);
}

}  // namespace system_model

providers::ProviderResult<std::vector<std::uint32_t>> EstimateTokens::tokenize(std::string_view text) const {
    std::size_t chars = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++chars;
    std::vector<std::uint32_t> ids((chars + 3) / 4);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::uint32_t>(i);
    return ids;
}

}  // namespace tolvar::engine
