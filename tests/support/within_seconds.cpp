#include "support/within_seconds.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace tolvar::testing {

::testing::AssertionResult finishes_within(unsigned seconds, const std::function<bool()>& work) {
    const pid_t child = ::fork();
    if (child < 0) return ::testing::AssertionFailure() << "fork failed";
    if (child == 0) {
        // The default action of SIGALRM ends the child where it waits.
        ::signal(SIGALRM, SIG_DFL);
        ::alarm(seconds);
        try {
            ::_exit(work() ? 0 : 1);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != child) return ::testing::AssertionFailure() << "the child could not be waited for";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        return ::testing::AssertionFailure() << fmt::format("still waiting after {} s", seconds);
    if (WIFSIGNALED(status)) return ::testing::AssertionFailure() << fmt::format("ended by signal {}", WTERMSIG(status));
    if (WEXITSTATUS(status) == 2) return ::testing::AssertionFailure() << "threw";
    return ::testing::AssertionFailure() << "finished, but not as expected";
}

}  // namespace tolvar::testing
