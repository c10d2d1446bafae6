// startup::run: the core half of start-up. It never fails as a whole: each
// problem becomes a state of the report, and a problem that makes going on
// unsafe ends the checks early with the report filled so far.
#pragma once

#include <filesystem>

#include "at_rest/at_rest.h"
#include "schema/error.h"
#include "secrets/store.h"
#include "startup/report.h"

namespace tolvar::startup {

inline constexpr std::uint64_t required_free_bytes = 200ULL * 1024 * 1024;

StartupRun run(const std::filesystem::path& data_folder, const std::filesystem::path& engine_path);
// The same with another secret store for the at-rest key (tests).
StartupRun run(const std::filesystem::path& data_folder, const std::filesystem::path& engine_path,
               secrets::SecretStore& secrets);

// The engine program at that path, checked against the pinned build.
// A store that would not open (its key not prepared, or the open itself
// refused), said in the start's words, never SQLite's or the system's: for
// the start and every other door that opens the store.
schema::SchemaOutcome store_not_opened(const at_rest::AtRestError& error, const std::filesystem::path& db);
schema::SchemaOutcome store_not_opened(const schema::SchemaError& error, const std::filesystem::path& db);

EngineOutcome engine_binary_outcome(const std::filesystem::path& engine_path);

}  // namespace tolvar::startup
