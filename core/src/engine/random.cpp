#include "engine/random.h"

#include <atomic>
#include <cerrno>
#include <vector>

#include <sys/random.h>

namespace tolvar::engine {
namespace {
#if TOLVAR_TEST_HOOKS
std::atomic<int> injected_failure{0};
#endif
}  // namespace

#if TOLVAR_TEST_HOOKS
void fail_random_source_for_tests(int error) { injected_failure.store(error); }
#endif

std::expected<std::string, std::error_code> random_hex(std::size_t n) {
#if TOLVAR_TEST_HOOKS
    if (int error = injected_failure.load()) return std::unexpected(std::error_code(error, std::system_category()));
#endif
    std::vector<unsigned char> bytes(n);
    std::size_t filled = 0;
    while (filled < n) {
        const ssize_t got = ::getrandom(bytes.data() + filled, n - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * n);
    for (unsigned char byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

}  // namespace tolvar::engine
