// A program of its own, so that no earlier work in the process has shaped
// its heap: on a thread of its own (as a socket connection's), does what one
// due-list call of 5,000 entries allocates and frees, eight times, and
// prints the page faults each round took. With "policy" it first sets the
// app's allocator policy.
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shell/allocator.h"

namespace {

long thread_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

// Records grown one by one with texts too long to be kept inline, the
// working memory made beside them (lookups by id, the barrier's copies), and
// a reply of about a megabyte.
std::size_t one_answer() {
    struct Record {
        std::string id, what, to_whom, due_date, status, note, repeat, direction;
    };
    std::vector<Record> records;
    for (int i = 0; i < 5'000; ++i)
        records.push_back({std::string(36, char('a' + i % 26)), "Promise number " + std::to_string(i) + " to keep", "Ann",
                           "2027-01-01", "open", {}, {}, "i_owe"});
    std::vector<std::string> working;
    for (int i = 0; i < 20'000; ++i) working.emplace_back(100, 'w');
    working = {};
    std::string reply;
    reply.reserve(5'000 * 256);
    for (const auto& r : records) reply.append(r.id).append(r.what);
    records = {};
    return reply.size();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "policy") == 0) tolvar::shell::set_allocator_policy();
    std::thread([] {
        for (int round = 0; round < 8; ++round) {
            const long before = thread_faults();
            const std::size_t written = one_answer();
            std::printf("%ld%s", written > 0 ? thread_faults() - before : -1, round == 7 ? "\n" : " ");
        }
    }).join();
    return 0;
}
