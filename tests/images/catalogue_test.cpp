// The picture catalogue: the licence rule, every admission refusal in its
// order, the shipped row's download rows, and no rows without the program.
#include <gtest/gtest.h>

#include "images/catalogue.h"

namespace tolvar::images::catalogue {
namespace {

RowPins test_pins() {
    const auto pin = [](std::string repo, char digit) {
        return FilePin{std::move(repo), std::string(40, digit), std::string(64, digit)};
    };
    return RowPins{"https://huggingface.co/maker/FLUX.1-schnell", pin("someone/FLUX.1-schnell-gguf", 'a'),
                   pin("someone/flux_text_encoders", 'b'), pin("someone/flux_text_encoders", 'b'),
                   pin("maker/FLUX.1-schnell", 'c')};
}

TEST(PictureCatalogue, OnlyNamedPermissiveLicencesAllowCommercialUse) {
    EXPECT_TRUE(admits_commercial_use("  MIT \t"));
    for (std::string_view yes : {"ISC", "BSD-2-Clause", "BSD-3-Clause", "Apache-2.0"}) EXPECT_TRUE(admits_commercial_use(yes));
    for (std::string_view no : {"mit", "Apache 2.0", "CC-BY-NC-4.0", "", "GPL-3.0"}) EXPECT_FALSE(admits_commercial_use(no)) << no;
}

TEST(PictureCatalogue, AdmissionRefusesInItsOrder) {
    const PictureModel good = flux_schnell(test_pins());
    ASSERT_EQ(admit(good), std::nullopt);
    using Change = std::function<void(PictureModel&)>;
    const std::pair<Change, std::string> cases[] = {
        {[](PictureModel& r) { r.id = "  "; }, "a row needs an id"},
        {[](PictureModel& r) { r.name = " "; }, "flux-schnell: a row needs a name"},
        {[](PictureModel& r) { r.maker = ""; }, "flux-schnell: a row needs a maker"},
        {[](PictureModel& r) { r.id = " flux-dev "; }, "flux-dev: FLUX.1 dev is non-commercial"},
        {[](PictureModel& r) { r.id = "sd15"; }, "sd15: CreativeML OpenRAIL-M carries use limits"},
        {[](PictureModel& r) { r.licence = " "; }, "flux-schnell: the licence must be named"},
        {[](PictureModel& r) { r.licence = "CC-BY-NC-4.0"; }, "flux-schnell: licence CC-BY-NC-4.0 does not allow commercial use"},
        {[](PictureModel& r) { r.use_limits = "no weapons"; }, "flux-schnell: a licence with use limits is not offered"},
        {[](PictureModel& r) { r.licence_url = "http://example.org/licence"; }, "flux-schnell: licence_url must be an https link"},
        {[](PictureModel& r) { r.licence_url = "https://a b"; }, "flux-schnell: licence_url must be an https link"},
        {[](PictureModel& r) { r.files.clear(); }, "flux-schnell: a row needs at least one file"},
        {[](PictureModel& r) { r.files[1].file_name = "x/clip_l.safetensors"; }, "flux-schnell: x/clip_l.safetensors must be a bare file name"},
        {[](PictureModel& r) { r.files[0].url = "https://example.org/a/flux1-schnell-Q4_0.gguf"; },
         "flux-schnell: flux1-schnell-Q4_0.gguf is not a Hugging Face URL"},
        {[](PictureModel& r) { r.files[3].url.replace(r.files[3].url.rfind('/') + 1, std::string::npos, "other.safetensors"); },
         "flux-schnell: ae.safetensors resolves to another file"},
        {[](PictureModel& r) { r.files[3].revision = std::string(40, 'd'); }, "flux-schnell: ae.safetensors is not pinned to its revision"},
        {[](PictureModel& r) { r.files[2].sha256 = "abc"; }, "flux-schnell: t5xxl_fp8_e4m3fn.safetensors needs a 64-hex SHA-256"},
        {[](PictureModel& r) { r.files[2].sha256 = std::string(64, 'B'); }, "flux-schnell: t5xxl_fp8_e4m3fn.safetensors SHA-256 must be lowercase"},
        {[](PictureModel& r) { r.files[1].size = 0; }, "flux-schnell: clip_l.safetensors has no size"},
        {[](PictureModel& r) { r.files[1].download_id = "  "; }, "flux-schnell: clip_l.safetensors needs an img- download id"},
        {[](PictureModel& r) { r.files[1].download_id = "pic-clip"; }, "flux-schnell: clip_l.safetensors needs an img- download id"},
    };
    for (const auto& [change, text] : cases) {
        PictureModel row = good;
        change(row);
        EXPECT_EQ(admit(row), text);
    }
    // An address pinning the revision in upper case is the same revision.
    PictureModel upper = good;
    const std::size_t at = upper.files[0].url.find(std::string(40, 'a'));
    upper.files[0].url.replace(at, 40, std::string(40, 'A'));
    EXPECT_EQ(admit(upper), std::nullopt);
}

TEST(PictureCatalogue, DownloadRowsAndWhenTheyAreOffered) {
    const auto rows = download_rows({flux_schnell(test_pins())});
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[2].id, "img-flux-schnell-t5xxl");
    EXPECT_EQ(rows[2].name, "FLUX.1 schnell \u2014 t5xxl_fp8_e4m3fn.safetensors");
    EXPECT_EQ(rows[2].quant, "t5xxl_fp8_e4m3fn");
    EXPECT_EQ(rows[0].quant, "flux1-schnell-Q4_0");
    EXPECT_EQ(rows[3].url, "https://huggingface.co/maker/FLUX.1-schnell/resolve/" + std::string(40, 'c') + "/ae.safetensors");
    EXPECT_EQ(rows[3].provider, "Black Forest Labs");
    EXPECT_EQ(rows[3].size_bytes, 335'304'388u);
    EXPECT_EQ(rows[3].note, "A picture model");
    EXPECT_EQ(rows[3].family, "FLUX.1 schnell");

    set_engine_present(false);
    EXPECT_TRUE(picture_model_rows().empty()) << "without the program nothing is offered";
    set_engine_present(true);
    // This build records no pins, so there is still nothing to offer.
    EXPECT_EQ(picture_model_rows().size(), picture_models().size() * 4);
    set_engine_present(false);
}

}  // namespace
}  // namespace tolvar::images::catalogue
