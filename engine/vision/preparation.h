// A picture's preparation for the projector (laid on its grid, resized, cut
// into slices and turned to floats) that a request's stop or deadline ends
// between rows: the library does it in one call no flag reaches, seconds of
// CPU for a large photo on a grid projector. Plain C++17, as the add-on is.
#pragma once

#include <chrono>
#include <cstdint>

struct mtmd_context;

namespace tolvar::vision {

// Puts the stoppable preparation in front of the projector's own, for the
// projectors whose preparation it makes the very same floats of (a grid
// laid on by its sizes, as LLaVA 1.6 projectors carry one); the others keep
// the library's. Once, before any picture is prepared.
void make_preparation_stoppable(mtmd_context* ctx);

// While one is alive, the pictures this thread prepares end at its stop
// flag (non-zero) or deadline; without one they run to their end.
class PreparationScope {
public:
    PreparationScope(const std::int32_t* stop, std::chrono::steady_clock::time_point deadline);
    ~PreparationScope();
    PreparationScope(const PreparationScope&) = delete;
    PreparationScope& operator=(const PreparationScope&) = delete;
    bool stopped() const { return stopped_; }
    bool late() const { return late_; }

private:
    friend struct Preparation;
    const std::int32_t* stop_;
    std::chrono::steady_clock::time_point deadline_;
    bool stopped_ = false;
    bool late_ = false;
};

// Whether the stoppable preparation and the library's make the same floats
// and grid of a w x h picture of `seed`'s pixels: 1 the same, 0 not, -1 when
// the projector keeps the library's preparation.
int same_preparation(mtmd_context* ctx, int width, int height, std::uint32_t seed);

}  // namespace tolvar::vision
