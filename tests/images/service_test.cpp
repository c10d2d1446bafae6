// The pictures service over a stand-in picture program (a shell script that
// copies a PNG the test made to the path after -o): stored pictures carry
// both marks, saves copy marked pictures only, fills mask and clean up, and
// jobs at once never share a file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <future>

#include "images/service.h"
#include "png_fixture.h"
#include "support/planted.h"
#include "support/temp_dir.h"
#include "support/within_seconds.h"

namespace tolvar::images::service {
namespace {

namespace fs = std::filesystem;
using tolvar::testing::TempDir;
using tolvar::testing::read_file;
using tolvar::testing::write_file;
using tolvar::testing::write_script;

catalogue::PictureModel tiny_model() {
    catalogue::PictureModel model;
    model.id = "tiny";
    const auto file = [](std::string id, std::string name, std::uint64_t size) {
        catalogue::PictureFile f;
        f.download_id = std::move(id);
        f.file_name = std::move(name);
        f.size = size;
        return f;
    };
    model.files = {file("img-tiny-diffusion", "d.gguf", 1), file("img-tiny-clip", "clip_l.safetensors", 2),
                   file("img-tiny-t5", "t5xxl.safetensors", 3), file("img-tiny-ae", "ae.safetensors", 4)};
    return model;
}

struct Fixture {
    TempDir dir;
    fs::path picture = dir / "made.png";
    fs::path args = dir / "args";

    Fixture() { write_file(picture, images::testing::as_string(images::testing::png_of({64, 64, 2}))); }

    void install() {
        fs::create_directories(dir / "data" / "models" / "active");
        for (const auto& f : tiny_model().files)
            write_file(dir / "data" / "models" / "active" / (f.download_id + ".gguf"), std::string(f.size, 'x'));
    }
    // The program: records its arguments, waits `pause`, copies the picture.
    std::shared_ptr<PictureEngine> engine(const std::string& pause = "", std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto script = write_script(dir / "sd-cli", "printf '%s\\n' \"$@\" > '" + args.string() + "'\n" + pause +
                                                             "\nwhile [ $# -gt 0 ]; do if [ \"$1\" = -o ]; then cp '" +
                                                             picture.string() + "' \"$2\"; fi; shift; done\n");
        return std::make_shared<SdEngine>(script, limit);
    }
    Images images(std::shared_ptr<PictureEngine> e) { return Images(dir / "data", std::move(e), {tiny_model()}); }
    std::vector<std::string> stored() {
        std::vector<std::string> names;
        if (fs::exists(dir / "data" / "pictures"))
            for (const auto& entry : fs::directory_iterator(dir / "data" / "pictures")) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

std::vector<std::uint8_t> bytes_of(const fs::path& path) { return images::testing::as_bytes(read_file(path)); }

TEST(PicturesService, WithoutAWholeModelNothingRuns) {
    Fixture f;
    auto images = f.images(f.engine());
    EXPECT_EQ(images.make("a fox").error(), ImageError{ImageError::NoModel{}});
    f.install();
    fs::resize_file(f.dir / "data" / "models" / "active" / "img-tiny-ae.gguf", 3);  // one byte short
    EXPECT_FALSE(images.installed_model());
    EXPECT_EQ(images.make("a fox").error(), ImageError{ImageError::NoModel{}});
    EXPECT_FALSE(fs::exists(f.args)) << "no child was started";
    EXPECT_EQ(images.file_path("img-x"), f.dir / "data" / "models" / "active" / "img-x.gguf");
}

// A part of the right size elsewhere, linked at a part's name or reached
// through a linked folder, or a FIFO there, makes no installed model.
TEST(PicturesService, APartIsSizedAsItselfNeverThroughALink) {
    Fixture f;
    auto images = f.images(f.engine());
    const fs::path active = f.dir / "data" / "models" / "active";
    const fs::path ae = active / "img-tiny-ae.gguf";
    f.install();
    ASSERT_TRUE(images.installed_model());
    fs::create_directories(f.dir / "elsewhere");
    fs::rename(ae, f.dir / "elsewhere" / "img-tiny-ae.gguf");
    fs::create_symlink(f.dir / "elsewhere" / "img-tiny-ae.gguf", ae);
    EXPECT_FALSE(images.installed_model()) << "a link at a part's name";
    fs::remove(ae);
    tolvar::testing::plant_fifo(ae);
    EXPECT_FALSE(images.installed_model()) << "a FIFO at a part's name";
    fs::remove(ae);
    fs::rename(f.dir / "elsewhere" / "img-tiny-ae.gguf", ae);
    ASSERT_TRUE(images.installed_model());
    fs::rename(active, f.dir / "elsewhere" / "active");
    fs::create_symlink(f.dir / "elsewhere" / "active", active);
    EXPECT_FALSE(images.installed_model()) << "a link at the active folder";
    EXPECT_EQ(images.make("a fox").error(), ImageError{ImageError::NoModel{}});
    EXPECT_FALSE(fs::exists(f.args)) << "no child was started";
}

TEST(PicturesService, MakeStoresAMarkedPictureAndSaveCopiesOnlyMarkedOnes) {
    Fixture f;
    f.install();
    auto images = f.images(f.engine());
    auto made = images.make("  a red fox \n");
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(made->label.starts_with("pic-"));
    EXPECT_TRUE(made->label.ends_with("-1")) << made->label;
    EXPECT_EQ(made->prompt, "a red fox");
    EXPECT_EQ(made->kind, PictureKind::make);
    EXPECT_EQ(made->path, f.dir / "data" / "pictures" / (made->label + ".png"));
    EXPECT_EQ(f.stored(), std::vector<std::string>{made->label + ".png"}) << "the working file is gone";
    EXPECT_EQ(bytes_of(made->path), made->bytes);
    const auto mark = mark::read_mark(made->bytes);
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->label, made->label);

    const auto args = read_file(f.args);
    const fs::path active = f.dir / "data" / "models" / "active";
    for (const auto& want : {"--diffusion-model\n" + (active / "img-tiny-diffusion.gguf").string(),
                             "--clip_l\n" + (active / "img-tiny-clip.gguf").string(),
                             "--t5xxl\n" + (active / "img-tiny-t5.gguf").string(),
                             "--vae\n" + (active / "img-tiny-ae.gguf").string(), std::string("-p\na red fox\n"),
                             "-o\n" + (f.dir / "data" / "pictures" / ".working-1.png").string()})
        EXPECT_NE(args.find(want), std::string::npos) << want << "\nin\n" << args;

    auto saved = images.save(made->path, f.dir / "out.png");
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(*saved, made->bytes.size());
    EXPECT_EQ(bytes_of(f.dir / "out.png"), made->bytes);

    // A copy whose pixels were re-encoded, and one that was never marked.
    images::testing::PngShape sub{64, 64, 2};
    sub.filter = 1;
    auto chunks = images::testing::chunks_of(sub, images::testing::scanlines_of(sub));
    const auto made_chunks = *mark::parse_chunks(made->bytes);
    for (const auto& c : made_chunks)
        if (c.type == "tEXt") chunks.insert(chunks.begin() + 2, c);
    write_file(f.dir / "stripped.png", images::testing::as_string(mark::write_png(chunks)));
    for (const fs::path& unmarked : {f.dir / "stripped.png", f.picture}) {
        auto refused = images.save(unmarked, f.dir / "never.png");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), "mark");
        EXPECT_FALSE(fs::exists(f.dir / "never.png"));
    }
    EXPECT_EQ(images.save(f.dir / "none.png", f.dir / "never.png").error().code(), "io");
    // A stored name whose links loop, or whose path runs through a file, is
    // said in our words, never the system's.
    fs::create_symlink("loop.png", f.dir / "loop.png");
    for (const auto& [stored, said] : std::vector<std::pair<fs::path, std::string>>{
             {f.dir / "none.png", "the file could not be read: it is no file"},
             {f.dir / "loop.png", "the file could not be read: it is a link that leads round in a loop, to no file"},
             {f.dir / "stripped.png" / "inside.png",
              "the file could not be read: it is no file: a part of its path is a file, not a folder"}}) {
        const auto refused = images.save(stored, f.dir / "never.png");
        ASSERT_FALSE(refused) << stored;
        EXPECT_EQ(refused.error(), ImageError{ImageError::Io{said}}) << stored;
    }

    // A destination that holds a FIFO or a folder is refused by what is
    // there, without waiting for a reader and without writing into it.
    tolvar::testing::plant_fifo(f.dir / "pipe.png");
    tolvar::testing::plant_folder(f.dir / "folder.png");
    EXPECT_TRUE(tolvar::testing::finishes_within(10, [&] {
        return images.save(made->path, f.dir / "pipe.png").error() == ImageError{ImageError::NotAFile{NotRegularKind::fifo}} &&
               images.save(made->path, f.dir / "folder.png").error() == ImageError{ImageError::NotAFile{NotRegularKind::folder}};
    }));
    EXPECT_TRUE(fs::is_directory(f.dir / "folder.png") && fs::is_empty(f.dir / "folder.png"));
    // Nor is a link at the destination written through, to a file or a device.
    write_file(f.dir / "elsewhere.png", "kept");
    fs::create_symlink(f.dir / "elsewhere.png", f.dir / "link.png");
    tolvar::testing::plant_device_link(f.dir / "zero.png");
    EXPECT_EQ(images.save(made->path, f.dir / "link.png").error(), ImageError{ImageError::NotAFile{NotRegularKind::other}});
    EXPECT_EQ(images.save(made->path, f.dir / "zero.png").error(), ImageError{ImageError::NotAFile{NotRegularKind::device}});
    EXPECT_EQ(read_file(f.dir / "elsewhere.png"), "kept");
}

// A picked picture whose name holds something other than a file is refused
// by what was found, by every door that reads it, without waiting on it and
// before the picture program is run.
TEST(PicturesService, APickedNameThatHoldsNoFileIsRefusedByWhatIsThere) {
    for (const auto& kind : tolvar::testing::planted_kinds()) {
        Fixture f;
        f.install();
        const fs::path picked = f.dir / "picked.png";
        kind.plant(picked);
        const ImageError want{ImageError::NotAFile{kind.found}};
        EXPECT_TRUE(tolvar::testing::finishes_within(10, [&] {
            auto images = f.images(f.engine());
            return images.variation(picked, "x").error() == want && images.fill(picked, Region{0, 0, 4, 4}, "x").error() == want &&
                   images.save(picked, f.dir / "out.png").error() == want;
        })) << kind.name;
        // Asked again in this process: a blocking open ends the test here, in seconds.
        const tolvar::testing::HeldTo held(20, kind.name);
        auto images = f.images(f.engine());
        EXPECT_EQ(images.variation(picked, "x").error().code(), "not_a_file") << kind.name;
        EXPECT_EQ(images.variation(picked, "x").error().message(), "that is " + describe(NotRegular{kind.found, 0})) << kind.name;
        EXPECT_FALSE(fs::exists(f.args)) << kind.name << ": the program never ran";
        EXPECT_FALSE(fs::exists(f.dir / "out.png")) << kind.name;
    }
    // A name that holds nothing stays a missing source, not a kind found.
    Fixture f;
    f.install();
    EXPECT_EQ(f.images(f.engine()).variation(f.dir / "gone.png", "x").error(), ImageError{ImageError::NoSource{}});
}

TEST(PicturesService, EngineFailuresStoreNothing) {
    Fixture f;
    f.install();
    auto slow = f.images(f.engine("exec sleep 30", std::chrono::milliseconds(300)));
    auto out = slow.make("a fox");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), (ImageError{ImageError::Engine{EngineError{EngineError::TimedOut{}}}}));
    for (const auto& name : f.stored()) EXPECT_FALSE(name.starts_with("pic-")) << name;

    write_file(f.picture, "not a picture");
    auto images = f.images(f.engine());
    auto unmarkable = images.make("a fox");
    ASSERT_FALSE(unmarkable);
    EXPECT_EQ(unmarkable.error().code(), "mark");
    EXPECT_TRUE(f.stored().empty()) << "the working file is removed";
}

// The pictures folder is the data folder's own: a link at it runs no job and
// takes no file, and a link the picture program leaves at its working
// copy's name is not read back through, so nothing elsewhere is stored.
TEST(PicturesService, ALinkAtThePicturesFolderOrAtAWorkingCopyIsNotGoneThrough) {
    Fixture f;
    f.install();
    TempDir elsewhere;
    const fs::path pictures = f.dir / "data" / "pictures";
    fs::create_directory_symlink(elsewhere.path(), pictures);
    auto images = f.images(f.engine());
    struct Job {
        const char* name;
        std::function<ImageResult<PictureMade>()> run;
    };
    const Job jobs[] = {
        {"make", [&] { return images.make("a fox"); }},
        {"variation", [&] { return images.variation(f.picture, "a fox"); }},
        {"fill", [&] { return images.fill(f.picture, Region{0, 0, 8, 8}, "a fox"); }},
    };
    for (const auto& job : jobs) {
        SCOPED_TRACE(job.name);
        auto out = job.run();
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().code(), "io");
        EXPECT_TRUE(fs::is_empty(elsewhere.path()));
        EXPECT_FALSE(fs::exists(f.args)) << "no child was started";
        EXPECT_TRUE(fs::is_symlink(pictures));
    }

    fs::remove(pictures);
    fs::create_directory(pictures);
    const fs::path kept = elsewhere / "kept.png";
    write_file(kept, read_file(f.picture));
    auto linking = f.images(f.engine("for a; do last=$a; done; ln -s '" + kept.string() + "' \"$last\"; exit 0"));
    auto out = linking.make("a fox");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), "io");
    EXPECT_TRUE(f.stored().empty()) << "the link is removed and no copy of its target stored";
    EXPECT_EQ(read_file(kept), read_file(f.picture));
}

TEST(PicturesService, TwoJobsAtOnceStoreTwoPictures) {
    Fixture f;
    f.install();
    auto images = f.images(f.engine("sleep 0.2"));
    auto first = std::async(std::launch::async, [&] { return images.make("one"); });
    auto second = std::async(std::launch::async, [&] { return images.make("two"); });
    ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto a = first.get();
    auto b = second.get();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->label, b->label);
    EXPECT_EQ(f.stored().size(), 2u);
    EXPECT_EQ(mark::read_mark(bytes_of(a->path))->label, a->label);
    EXPECT_EQ(mark::read_mark(bytes_of(b->path))->label, b->label);
}

TEST(PicturesService, FillMasksTheRegionAndLeavesOnlyThePicture) {
    Fixture f;
    f.install();
    auto images = f.images(f.engine());
    EXPECT_EQ(images.fill(f.dir / "missing.png", Region{10, 10, 0, 40}, "x").error(), ImageError{ImageError::EmptyRegion{}})
        << "before the source is read";
    write_file(f.dir / "text.png", "hello");
    EXPECT_EQ(images.fill(f.dir / "text.png", Region{0, 0, 4, 4}, "x").error(), ImageError{ImageError::NoSource{}});
    EXPECT_EQ(images.variation(f.dir / "missing.png", "x").error(), ImageError{ImageError::NoSource{}});

    auto filled = images.fill(f.picture, Region{8, 8, 16, 16}, " sky ");
    ASSERT_TRUE(filled) << filled.error().message();
    EXPECT_TRUE(filled->label.ends_with("-2")) << "the mask drew 1: " << filled->label;
    EXPECT_EQ(filled->kind, PictureKind::fill);
    EXPECT_EQ(f.stored(), std::vector<std::string>{filled->label + ".png"});
    const auto args = read_file(f.args);
    EXPECT_NE(args.find("-i\n" + f.picture.string() + "\n--mask\n"), std::string::npos) << args;
    EXPECT_NE(args.find("-mask.png\n-o\n" + (f.dir / "data" / "pictures" / ".working-2.png").string()), std::string::npos)
        << args;

    auto varied = images.variation(f.picture, "again");
    ASSERT_TRUE(varied);
    EXPECT_NE(read_file(f.args).find("--strength\n0.55\n"), std::string::npos);
}

TEST(PicturesService, MasksAreClippedToThePicture) {
    const auto grey_of = [](const std::vector<std::uint8_t>& png) {
        auto chunks = *mark::parse_chunks(png);
        std::vector<std::uint8_t> out(1 << 20);
        uLongf size = out.size();
        EXPECT_EQ(uncompress(out.data(), &size, chunks[1].data.data(), chunks[1].data.size()), Z_OK);
        out.resize(size);
        return out;
    };
    const auto edge = grey_of(mask_png(512, 2, Region{500, 1, 100, 5}));
    ASSERT_EQ(edge.size(), 2u * 513);
    for (std::size_t x = 0; x < 512; ++x) {
        EXPECT_EQ(edge[1 + x], 0) << x;
        EXPECT_EQ(edge[513 + 1 + x], x >= 500 ? 255 : 0) << x;
    }
    const auto outside = grey_of(mask_png(512, 2, Region{600, 0, 10, UINT32_MAX}));
    EXPECT_EQ(std::count(outside.begin(), outside.end(), 255), 0);
    const auto huge = grey_of(mask_png(4, 1, Region{1, 0, UINT32_MAX, UINT32_MAX}));
    EXPECT_EQ(huge, (std::vector<std::uint8_t>{0, 0, 255, 255, 255}));
}

}  // namespace
}  // namespace tolvar::images::service

#include "chat/message_store.h"
#include "chat/thread_store.h"
#include "images/card.h"
#include "support/migrated_store.h"

namespace tolvar::images::card {
namespace {

TEST(PictureCard, AMadePictureBecomesAnAssistantMessageWithOnePictureAttachment) {
    tolvar::testing::TempDir dir;
    auto conn = tolvar::testing::open_migrated_store(dir / "chat.db");
    auto thread = chat::ThreadStore(conn).create({"Pictures", std::nullopt, std::nullopt}, false);
    ASSERT_TRUE(thread) << thread.error().message();

    const auto bytes = *mark::mark_png(images::testing::png_of({16, 16, 2}), "pic-5-1");
    tolvar::testing::write_file(dir / "pic-5-1.png", images::testing::as_string(bytes));
    service::PictureMade made{"pic-5-1", dir / "pic-5-1.png", bytes, "a red fox", PictureKind::make};
    auto id = append_card(conn, dir / "attachments", thread->id, made);
    ASSERT_TRUE(id) << id.error().message();

    auto message = chat::MessageStore(conn).get(*id);
    ASSERT_TRUE(message) << message.error().message();
    EXPECT_EQ(message->role, chat::Role::assistant);
    EXPECT_EQ(message->content, "a red fox");
    auto list = json::parse(message->attachments_json);
    ASSERT_TRUE(list && list->is_array() && list->size() == 1) << message->attachments_json;
    EXPECT_EQ((*list)[0]["kind"], "picture") << *list;

    auto unknown = append_card(conn, dir / "attachments", "no-such-thread", made);
    EXPECT_FALSE(unknown);
}

}  // namespace
}  // namespace tolvar::images::card
