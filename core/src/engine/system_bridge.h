// The system model backend over the bridge functions: the availability code
// mapped to a status, and one answer streamed through the two callbacks and
// waited for on the caller's thread.
//
// One rule: respond returns only after the end callback ran, so the state
// the callbacks share never outlives its last use.
#pragma once

#include <cstdint>

#include "engine/system_model.h"

namespace tolvar::engine {

// The two bridge functions, so a backend can be built over another pair.
struct SystemBridge {
    std::int32_t (*availability)();
    void (*respond)(const char* instructions, const char* prompt, void* context, bool (*on_text)(void*, const char*),
                    void (*on_end)(void*, std::int32_t, const char*));
};

// The bridge module of this build.
SystemBridge platform_bridge();

class BridgeSystemModel final : public SystemModelBackend {
public:
    explicit BridgeSystemModel(SystemBridge bridge = platform_bridge()) : bridge_(bridge) {}

    SystemStatus availability() override;
    std::optional<std::string> respond(std::string_view instructions, std::string_view prompt,
                                       const SnapshotCallback& snapshot) override;

private:
    SystemBridge bridge_;
};

// The raw availability code as a status: 0, 1, 2 and 3 as they are, 4 as
// unsupported, 5 as needs download, anything else unsupported.
SystemStatus status_of_code(std::int32_t code);
// End codes 2 to 5 as error words; 0 and 1 (finished, stopped) as none.
std::optional<std::string> error_of_end_code(std::int32_t code);
// Whether start-up builds the system model for this raw code (0, 1, 3, 5).
bool offers_system_model(std::int32_t code);

}  // namespace tolvar::engine
