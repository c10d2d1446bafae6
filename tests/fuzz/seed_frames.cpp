// Writes the link's sync frames as the encoder writes them, one seed file
// per kind that carries data, each behind the byte that picks the frame door
// of the sync_page program (1: the body, its length made by the program).
//
//   seed_frames DIR
#include <filesystem>
#include <fstream>
#include <string>

#include "sync_wire.h"

using namespace tolvar::link::sync_wire;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    const std::string tid = "11111111-1111-4111-8111-111111111111";
    Hello hello;
    hello.device_id = std::string(32, 'a');
    hello.name = "Laptop";
    hello.kind = "computer";
    hello.caps = {"sync"};
    hello.now_ms = 1'767'000'000'000;
    hello.registry_hash = std::string(64, 'b');
    hello.allow_sync = true;
    hello.addrs = {"127.0.0.1:4000"};
    hello.removed = {{std::string(32, 'c'), 2, std::string(32, 'a')}};
    hello.group_names = {"home"};
    const Row row{"thread", tid,
                  {{"meta", {"117440512000", std::string(32, 'a'),
                             {{"id", tid}, {"title", std::string("Plans")}, {"private", std::int64_t{0}},
                              {"assistant_id", std::monostate{}}}}}},
                  std::nullopt};
    const Row gone{"message", tid, {}, Stamp{"117440512001", std::string(32, 'a')}};
    const SyncFrame frames[] = {
        hello,
        Tomb{{{"thread", tid, "117440512002", std::string(32, 'a')}}},
        Pull{5, std::vector<std::string>{"thread", "message"}, 100u},
        Batch{{row, gone}, 7, true},
        RowPart{"message", tid, 0, 2, R"({"tbl":"message","pk":")" + tid},
        Ack{7},
    };
    int n = 0;
    for (const auto& frame : frames) {
        auto bytes = encode(frame);
        if (!bytes) return 1;
        std::ofstream out(dir / ("frame-" + std::string(name_of(frame.kind())) + ".bin"), std::ios::binary);
        out << '\1' << bytes->substr(4);
        ++n;
    }
    return n == 0;
}
