// Random hexadecimal texts for the engine's per-start key, its socket file
// names and answer ids, read from the kernel's random source.
//
// One rule: no fallback. When the kernel cannot give random bytes the call
// fails, because a key made from the clock would be guessable.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <system_error>

namespace tolvar::engine {

// 2n lower-case hexadecimal digits, high nibble first.
std::expected<std::string, std::error_code> random_hex(std::size_t n);

#if TOLVAR_TEST_HOOKS
// Makes every random_hex call fail with `error` while set (0 clears).
void fail_random_source_for_tests(int error);
#endif

}  // namespace tolvar::engine
