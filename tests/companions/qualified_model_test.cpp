#include "inference/qualified_model.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "companion_rig.h"
#include "models/catalogue_pins.h"
#include "startup/disk_space.h"
#include "support/temp_dir.h"

namespace tolvar::testing {
namespace {

namespace fs = std::filesystem;
namespace ie = inference::engine;
using namespace std::chrono_literals;

class SetSpace final : public startup::disk_space::SpaceProbe {
public:
    std::optional<std::uint64_t> bytes = 1ULL << 40;
    std::optional<std::uint64_t> available_bytes(const fs::path&) override { return bytes; }
};

std::string reason_of(const CoreError& error) {
    if (const auto* r = error.as<errors::ModelSelectionRejected>()) return r->reason;
    if (const auto* s = error.as<errors::StorageFailure>()) return s->detail;
    if (const auto* i = error.as<errors::InferenceUnavailable>()) return i->reason;
    return std::string(error.kind());
}

class Qualified : public ::testing::Test {
protected:
    void SetUp() override {
        good = dir / "picked.gguf";
        write_file(good, "GGUF the qualified weights");
        digest = ie::hash_file(good).value();
        inference::test_hooks::set_expected_digest(digest);
        paths = inference::DataPaths::under(dir / "data");
    }
    void TearDown() override {
        inference::test_hooks::set_expected_digest(std::nullopt);
        inference::clear_engine();
        inference::stored_model_check_running.store(false);
        ie::forget_digests_under(dir.path());
    }
    bool temporary_left() const { return fs::exists(paths.root / "granite-4.1-3b-Q4_K_M.gguf.tmp"); }
    // Runs the install while another thread holds the finished copy at the
    // gate before its proof and appends to it.
    template <class F>
    auto tampering_with_the_copy(F install) {
        MeddleAtGate meddler(dir / "gate", "inference::place::copied", [&] {
            std::ofstream(paths.root / "granite-4.1-3b-Q4_K_M.gguf.tmp", std::ios::binary | std::ios::app) << "tampered";
        });
        return install();
    }

    TempDir dir;
    fs::path good;
    std::string digest;
    inference::DataPaths paths;
    SetSpace space;
};

TEST_F(Qualified, AGoodPickIsStoredStampedAndPrivateButNotYetConfigured) {
    auto stored = inference::select_qualified_model(good, paths, digest, &space);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->name, "Granite-4.1-3B");
    EXPECT_EQ(stored->sha256, digest);
    EXPECT_EQ(read_file(paths.model), read_file(good));
    EXPECT_TRUE(stored->still_current(paths.model));
    EXPECT_EQ(ie::read_stamp(paths.model).value().sha256, digest);
    EXPECT_FALSE(temporary_left());
    struct stat st {};
    ASSERT_EQ(::stat(paths.root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(inference::configured_model_identity(), std::nullopt);

    auto identity = inference::reconnect_stored_model(paths.model);
    ASSERT_TRUE(identity);
    EXPECT_EQ(*identity, (inference::ModelIdentity{"Granite-4.1-3B", digest}));
    EXPECT_EQ(inference::model_state(), inference::ModelState::ready);
    // The same file named with a doubled separator.
    EXPECT_EQ(inference::verified_engine_identity_for(paths.root.string() + "//model.gguf"), identity.value());
    EXPECT_TRUE(inference::check_configured_model());
}

TEST_F(Qualified, BadPicksKeepTheEarlierFileAndSayWhy) {
    ASSERT_TRUE(inference::select_qualified_model(good, paths, digest, &space));
    ASSERT_TRUE(inference::reconnect_stored_model(paths.model));
    const std::string earlier = read_file(paths.model);
    const fs::path wrong = dir / "other.gguf";
    write_file(wrong, "GGUF something else entirely");

    struct Case {
        fs::path source;
        std::optional<std::uint64_t> free;
        std::string expected;
    };
    const auto size = fs::file_size(wrong);
    const Case cases[] = {
        {wrong, 1ULL << 40,
         "that file isn't the qualified model (granite-4.1-3b-Q4_K_M.gguf) — its contents don't match the version "
         "Tolvar was qualified with"},
        {dir / "missing.gguf", 1ULL << 40, "the selected file could not be read"},
        {dir.path(), 1ULL << 40, "the selected file could not be read"},
        {wrong, std::nullopt, "space_unverified"},
        {wrong, size - 1, "insufficient_space"},
    };
    for (const auto& c : cases) {
        space.bytes = c.free;
        auto failed = inference::select_qualified_model(c.source, paths, digest, &space);
        ASSERT_FALSE(failed) << c.expected;
        EXPECT_EQ(reason_of(failed.error()), c.expected);
        EXPECT_EQ(read_file(paths.model), earlier);
        EXPECT_FALSE(temporary_left());
    }
    space.bytes = size - 1;
    EXPECT_EQ(inference::select_qualified_model(wrong, paths, digest, &space).error(),
              CoreError(errors::InsufficientSpace{size - 1, size}));
    // Exactly enough room passes the space check (and then fails on content).
    space.bytes = size;
    EXPECT_TRUE(inference::select_qualified_model(wrong, paths, digest, &space).error().is<errors::ModelSelectionRejected>());
    // The wrong digest forgot the configured model.
    EXPECT_EQ(inference::configured_model_identity(), std::nullopt);
}

// Holds the copy before it is proved and changes it: nothing replaces the earlier file.
TEST_F(Qualified, ACopyAlteredBeforeItsProofNeverReplacesTheEarlierFile) {
    ASSERT_TRUE(inference::select_qualified_model(good, paths, digest, &space));
    const std::string earlier = read_file(paths.model);
    auto failed = tampering_with_the_copy([&] { return inference::select_qualified_model(good, paths, digest, &space); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(reason_of(failed.error()), "the stored copy doesn't match the qualified model — select the file again");
    EXPECT_EQ(read_file(paths.model), earlier);
    EXPECT_FALSE(temporary_left());
}

TEST_F(Qualified, AShippedCopyAlteredBeforeItsProofIsNotPlaced) {
    const fs::path program = dir / "prefix" / "bin" / "tolvar";
    const fs::path shipped = dir / "prefix" / "share" / "tolvar" / "models" / "granite-4.1-3b-Q4_K_M.gguf";
    fs::create_directories(shipped.parent_path());
    fs::copy_file(good, shipped);
    auto failed = tampering_with_the_copy([&] { return inference::install_bundled_model_at(paths.root, program, &space); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              CoreError(errors::ModelSelectionRejected{"the installer's model copy doesn't match the qualified model"}));
    EXPECT_FALSE(fs::exists(paths.model));
    EXPECT_FALSE(temporary_left());
}

TEST_F(Qualified, TheShippedCopyIsPlacedOnlyIntoAnEmptyFolder) {
    const fs::path program = dir / "prefix" / "bin" / "tolvar";
    const fs::path shipped = dir / "prefix" / "share" / "tolvar" / "models" / "granite-4.1-3b-Q4_K_M.gguf";
    EXPECT_EQ(inference::install_bundled_model_at(paths.root, program, &space), false);  // nothing shipped

    fs::create_directories(shipped.parent_path());
    write_file(shipped, "GGUF a wrong shipped file");
    auto wrong = inference::install_bundled_model_at(paths.root, program, &space);
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(reason_of(wrong.error()).starts_with("that file isn't the qualified model"));
    EXPECT_FALSE(fs::exists(paths.model));

    fs::copy_file(good, shipped, fs::copy_options::overwrite_existing);
    EXPECT_EQ(inference::install_bundled_model_at(paths.root, program, &space), true);
    EXPECT_EQ(read_file(paths.model), read_file(good));
    EXPECT_FALSE(temporary_left());

    // A model already there is left alone, even one that is not qualified.
    write_file(paths.model, "GGUF the person's own");
    write_file(paths.root / "granite-4.1-3b-Q4_K_M.gguf.tmp", "left over");
    EXPECT_EQ(inference::install_bundled_model_at(paths.root, program, &space), false);
    EXPECT_EQ(read_file(paths.model), "GGUF the person's own");
    EXPECT_TRUE(temporary_left());
}

TEST_F(Qualified, AReplacedFileIsNoLongerTheConfiguredModel) {
    ASSERT_TRUE(inference::select_qualified_model(good, paths, digest, &space));
    ASSERT_TRUE(inference::reconnect_stored_model(paths.model));
    inference::stored_model_check_running.store(true);
    EXPECT_EQ(inference::model_state(), inference::ModelState::loading);
    inference::stored_model_check_running.store(false);

    const fs::path copy = paths.root / "copy";
    fs::copy_file(paths.model, copy);
    fs::rename(copy, paths.model);
    EXPECT_EQ(inference::configured_model_identity(), std::nullopt);
    EXPECT_EQ(inference::model_state(), inference::ModelState::unqualified);
    auto checked = inference::check_configured_model();
    ASSERT_FALSE(checked);
    EXPECT_EQ(reason_of(checked.error()), "the model file changed after it was verified");
    EXPECT_EQ(reason_of(inference::check_configured_model().error()), "no model is configured");
}

TEST_F(Qualified, ConfiguringAWrongFileNamesItsDigestAndForgets) {
    ASSERT_TRUE(inference::select_qualified_model(good, paths, digest, &space));
    ASSERT_TRUE(inference::reconnect_stored_model(paths.model));
    const fs::path other = dir / "other.gguf";
    write_file(other, "GGUF not it");
    auto failed = inference::configure_qualified_engine(other);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), ie::VerifyFailure(ie::Mismatch{ie::hash_file(other).value()}));
    EXPECT_EQ(inference::configured_model_identity(), std::nullopt);
    EXPECT_EQ(inference::configure_qualified_engine(dir / "missing").error(), ie::VerifyFailure(ie::Unreadable{}));
}

TEST_F(Qualified, WithoutABuiltInDigestTheQualifiedRowsPinDecides) {
    // This build carries no digest, as no build does while no qualified file ships.
    ASSERT_TRUE(ie::qualified_model_sha256.empty());
    inference::test_hooks::set_expected_digest(std::nullopt);
    fs::create_directories(paths.root);
    fs::copy_file(good, paths.model);
    ASSERT_FALSE(inference::reconnect_stored_model(paths.model)) << "nothing pinned: nothing to prove it against";

    // The pin a download of the qualified row leaves behind.
    fs::create_directories(models::catalogue_pins::pins_path(paths.root).parent_path());
    write_file(models::catalogue_pins::pins_path(paths.root),
               fmt::format(R"({{"version":1,"pins":[{{"id":"granite-4.1-3b","revision":"{}","sha256":"{}","size_bytes":{}}}]}})",
                           std::string(40, 'a'), digest, fs::file_size(good)));
    auto proved = inference::reconnect_stored_model(paths.model);
    ASSERT_TRUE(proved) << "the downloaded file qualifies";
    EXPECT_EQ(*proved, (inference::ModelIdentity{"Granite-4.1-3B", digest}));
    EXPECT_EQ(inference::expected_digest(), digest);

    const fs::path other = dir / "other.gguf";
    write_file(other, "GGUF not it");
    EXPECT_EQ(inference::configure_qualified_engine(other).error(),
              ie::VerifyFailure(ie::Mismatch{ie::hash_file(other).value()}));
}

TEST_F(Qualified, TheStoredFileNeedsAWorkerOnlyWhenLargeAndUnproved) {
    fs::create_directories(paths.root);
    std::ofstream(paths.model).close();
    ASSERT_EQ(::truncate(paths.model.c_str(), 64 << 20), 0);
    EXPECT_FALSE(inference::stored_model_check_needs_worker(paths.model));
    ASSERT_EQ(::truncate(paths.model.c_str(), (64 << 20) + 1), 0);
    EXPECT_TRUE(inference::stored_model_check_needs_worker(paths.model));
    EXPECT_EQ(inference::stored_model_identity_if_proved(paths.model), std::nullopt);
    ASSERT_TRUE(ie::stamp_verified(paths.model, std::string(64, 'b')));
    EXPECT_TRUE(inference::stored_model_check_needs_worker(paths.model));  // stamped for another digest
    ASSERT_TRUE(ie::stamp_verified(paths.model, digest));
    EXPECT_FALSE(inference::stored_model_check_needs_worker(paths.model));
    EXPECT_EQ(inference::stored_model_identity_if_proved(paths.model),
              (inference::ModelIdentity{"Granite-4.1-3B", digest}));
    EXPECT_FALSE(inference::stored_model_check_needs_worker(dir / "missing"));
}

TEST(QualifiedModel, StartUpOutcomes) {
    TempDir dir;
    const fs::path engine = dir / "tolvar-engine";
    using O = inference::StartUpEngineOutcome;
    EXPECT_EQ(inference::start_up_engine_outcome(dir.path(), engine, false), O::no_model_selected);
    EXPECT_EQ(inference::start_up_engine_outcome(dir.path(), engine, true), O::bundled_model_preparing);
    fs::create_directory(dir / "model.gguf");
    EXPECT_EQ(inference::start_up_engine_outcome(dir.path(), engine, false), O::no_model_selected);
    fs::remove(dir / "model.gguf");
    write_file(dir / "model.gguf", "GGUF");
    EXPECT_EQ(inference::start_up_engine_outcome(dir.path(), engine, true), O::not_found);
    fs::create_directory(engine);
    EXPECT_EQ(inference::start_up_engine_outcome(dir.path(), engine, false), O::not_found);
    fs::remove(engine);
    write_file(engine, "#!/bin/sh\n");
    EXPECT_EQ(inference::start_up_engine_outcome(dir.path(), engine, false), O::verifying_stored_model);
}

TEST(QualifiedModel, FailuresReadAsReasonsForThePersonAsking) {
    using PE = providers::ProviderError;
    const std::pair<PE, std::string> cases[] = {
        {PE::Unavailable{"loading"}, "the local model engine isn't ready: loading"},
        {PE::Busy{}, "another answer is being written"},
        {PE::Http{503, "x"}, "the local model engine answered with an error (HTTP 503)"},
        {PE::Connection{"refused"}, "the local model engine could not be reached: refused"},
        {PE::Protocol{"x"}, "the local model engine sent a reply that could not be read"},
        {PE::UnknownModel{"m"}, "the local model engine sent a reply that could not be read"},
        {PE::Unreachable{"x"}, "the local model engine could not be reached"},
        {PE::KeyRejected{401}, "the local model engine could not be reached"},
        {PE::RateLimited{}, "the local model engine could not be reached"},
    };
    for (const auto& [error, reason] : cases)
        EXPECT_EQ(inference::provider_error_reason(error), CoreError(errors::InferenceUnavailable{reason}));
    EXPECT_EQ(inference::engine_error_reason(errors::EngineFailure{"it died"}),
              CoreError(errors::InferenceUnavailable{"the model engine isn't ready: it died"}));
    EXPECT_EQ(inference::engine_error_reason(errors::UnsupportedModel{"mamba", "x"}),
              CoreError(errors::InferenceUnavailable{"this model's type (mamba) isn't supported"}));
    EXPECT_EQ(inference::engine_error_reason(errors::Cancelled{}), CoreError(errors::Cancelled{}));
    EXPECT_EQ(inference::engine_host().error(),
              CoreError(errors::InferenceUnavailable{"the model engine is not set up"}));
    EXPECT_EQ(inference::answering_model_identity(), std::nullopt);
    EXPECT_EQ(inference::engine_pid(), std::nullopt);
}

}  // namespace
}  // namespace tolvar::testing
