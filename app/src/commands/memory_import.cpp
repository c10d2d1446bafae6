/*
 * Carries one import through four calls: chunks build up a staged copy under the data folder, a
 * run claims that copy and reads it, and status and cancel reach the run while it works. The
 * import id is the only link between the calls, since no handler here keeps state of its own. The
 * chunks must all be staged before the run starts, because the run claims what is there under the
 * id.
 */
#include "commands/memory_import.h"

#include <fmt/format.h>

#include "inference/data_paths.h"
#include "inference/extraction.h"
#include "inference/qualified_model.h"
#include "memory/import_run.h"
#include "memory/import_staging.h"
#include "startup/state.h"

namespace tolvar::commands::memory_import {

namespace {

namespace staging = tolvar::memory::import_staging;
namespace run = tolvar::memory::import_run;
using ipc::core_failure;
using ipc::Invocation;
using ipc::Outcome;

// Replies with the size append_chunk reports. The write gate comes before the append, so a blocked
// store stages nothing.
Outcome import_chunk(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto id = TRY(in.arg<std::string>("importId"));
    auto index = TRY(in.arg<std::uint32_t>("index"));
    auto bytes = TRY(in.arg<ipc::ByteArray>("bytes"));
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    // This is a view, not a copy: it borrows the decoded buffer, so `bytes` must live until the
    // append returns.
    const std::string_view data(reinterpret_cast<const char*>(bytes.data.data()), bytes.data.size());
    auto size = staging::append_chunk(inference::DataPaths::under(startup->data_dir()), id, index, data);
    if (!size) return core_failure(std::move(size).error());
    return json::Value(*size);
}

Outcome import_run(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto store = TRY(in.state<startup::Store>("store"));
    auto id = TRY(in.arg<std::string>("importId"));
    auto source_name = TRY(in.arg<std::string>("sourceName"));
    const auto paths = inference::DataPaths::under(startup->data_dir());
    // From the claim on, every way out of here deletes the staged copy.
    auto staged = staging::StagingFile::claim(paths, id);
    if (!staged) return core_failure(std::move(staged).error());
    // The gates from here on sit after the claim, so a refused run gives up its staged copy too
    // and the export has to be sent again.
    if (auto refusal = startup->write_readiness(*store)) return core_failure(startup::write_blocked(*refusal));
    if (inference::model_state() != inference::ModelState::ready) return core_failure(errors::ModelUnavailable{});
    auto identity = inference::answering_model_identity();
    if (!identity) return core_failure(errors::ModelUnavailable{});
    // The job is installed after the gates, so a run turned away by one of them leaves no job for
    // import_status to find.
    auto job = run::install_job(id);
    if (!job) return core_failure(std::move(job).error());

    // A model named "m" with digest "ab" goes into the request as "m@sha256:ab".
    const run::ImportRequest request{source_name, fmt::format("{}@sha256:{}", identity->name, identity->sha256)};
    auto db = store->db;
    // The task borrows the locals by reference, so they must outlive it. The staged copy is moved
    // into the run and must not be used here afterwards.
    auto done = in.run_blocking([&] {
        return run::run_import(*db, paths, std::move(*staged), **job, request,
                               [](std::string_view window, const providers::CancelPair& stop) {
                                   return inference::extract_stoppable(window, stop);
                               });
    });
    // No result came back from the run, so the phase is set here; without this a later status call
    // would still show the last phase the run wrote.
    if (!done) {
        (*job)->update([](run::ImportStatus& s) { s.phase = "failed"; });
        return core_failure(CoreError::storage("the import task ended unexpectedly"));
    }
    if (!*done) return core_failure(std::move(*done).error());
    return tolvar::memory::to_json(**done);
}

Outcome import_status(Invocation& in) {
    auto id = TRY(in.arg<std::string>("importId"));
    auto status = run::job_status(id);
    if (!status) return core_failure(errors::InvalidChatOperation{"no such import"});
    return run::to_json(*status);
}

Outcome import_cancel(Invocation& in) {
    auto startup = TRY(in.state<startup::Startup>("startup"));
    auto id = TRY(in.arg<std::string>("importId"));
    // The stop is asked for before the copy is deleted. Its result is not looked at, so an import
    // that has chunks but no job yet can be cancelled too.
    run::cancel_job(id);
    auto gone = staging::discard(inference::DataPaths::under(startup->data_dir()), id);
    if (!gone) return core_failure(std::move(gone).error());
    return json::Value(nullptr);
}

}  // namespace

void register_memory_import_commands(ipc::BodyRegistry& registry) {
    registry.add("memory_import_chunk", import_chunk);
    registry.add("memory_import_run", import_run);
    registry.add("memory_import_status", import_status);
    registry.add("memory_import_cancel", import_cancel);
}

}  // namespace tolvar::commands::memory_import
