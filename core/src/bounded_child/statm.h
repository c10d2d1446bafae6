// A process's memory as /proc/PID/statm counts it. Header-only: the reader
// program holds itself with it and links nothing of the core.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace tolvar::bounded_child {

enum class Statm { mapped = 0, resident = 1 };

inline std::uint64_t statm_bytes(const char* path, Statm field) {
    std::FILE* f = std::fopen(path, "r");
    if (!f) return 0;
    unsigned long long values[2] = {0, 0};
    if (std::fscanf(f, "%llu %llu", &values[0], &values[1]) != 2) values[0] = values[1] = 0;
    std::fclose(f);
    return values[static_cast<int>(field)] * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// What this process has mapped: the base an address-space limit is added to.
inline std::uint64_t mapped_bytes() { return statm_bytes("/proc/self/statm", Statm::mapped); }

}  // namespace tolvar::bounded_child
