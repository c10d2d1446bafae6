// Built in place of the library's mtmd.cpp, which it includes whole: the
// projector's context and its preprocessor are defined there alone, and the
// stoppable preparation takes the preprocessor's place in it.
//
// The preparation is the library's own for a grid projector, step for step
// (the same slice instructions, the same Pillow-style fixed-point resampling,
// padding, crops and float conversion, so the model is given the very same
// floats: same_preparation proves it), with a check of the request's stop
// flag and deadline after every few rows.

#include "mtmd.cpp"

#include <random>
#include <typeinfo>

#include "preparation.h"

namespace tolvar::vision {

namespace {

// The library calls the preprocessor with nothing but the picture, so the request's scope reaches
// it through the thread. The preparation must therefore run on the very thread that built the
// scope; a scope on another thread is not seen, and requests side by side don't end each other's
// work.
thread_local PreparationScope* current_scope = nullptr;

// Says nothing of which of the two ended the work: that stays in the scope's own flags, which the
// scope's owner can still read once the throw has unwound the preparation.
struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("the picture's preparation was ended by its request") {}
};

}  // namespace

// Only the pointer is kept, so the flag must outlive the scope. A null pointer leaves the deadline
// alone to end the work.
PreparationScope::PreparationScope(const std::int32_t* stop, std::chrono::steady_clock::time_point deadline)
    : stop_(stop), deadline_(deadline) {
    // The thread has room for one scope: a second one would take the first one's place, and its
    // end would leave none, so scopes are not nested.
    current_scope = this;
}

// Clears the pointer of the thread it runs on, so a scope ends on the thread that made it. Without
// this the next picture on the thread would check a scope that is gone.
PreparationScope::~PreparationScope() { current_scope = nullptr; }

// Every step of one picture's preparation, checking the scope between rows.
struct Preparation {
    // With no scope, check() does nothing and the same steps run to their end.
    PreparationScope* scope = nullptr;

    // Both flags stay set once set, so each later check throws again even if the caller's flag
    // went back to zero. Stop and deadline are tested apart, so both can be true after one check.
    void check() {
        if (!scope) return;
        // Another thread may write the flag while this reads it, hence the atomic load. Relaxed
        // order is enough, since no other data is handed over by the flag.
        if (!scope->stopped_ && scope->stop_ && __atomic_load_n(scope->stop_, __ATOMIC_RELAXED) != 0) scope->stopped_ = true;
        if (!scope->late_ && std::chrono::steady_clock::now() > scope->deadline_) scope->late_ = true;
        if (scope->stopped_ || scope->late_) throw Stopped();
    }

    // Fraction bits of a weight, 22: a sum has to fit 32 bits with 8 for the pixel and 2 to spare.
    // A weight of 1.0 is 4194304, and 255 times it is 1069547520, about half of what an int32_t
    // holds; the rest is room for sums that negative weights push past 255.
    static constexpr int precision_bits = 32 - 8 - 2;
    // Rows between two checks: a few milliseconds of work at the widest.
    static constexpr int rows_per_check = 16;

    // Bicubic and Lanczos have negative weights, so a sum beside a sharp edge can fall below 0 or
    // pass 255; a bare cast would wrap it round to the opposite shade.
    static uint8_t clip8(int v) { return v < 0 ? 0 : v > 255 ? 255 : static_cast<uint8_t>(v); }

    // The weight of an input pixel at distance x from the output pixel's centre, x being already
    // divided by the shrink factor.
    static double filter(resize_algo algo, double x) {
        if (algo == RESIZE_ALGO_LANCZOS) {
            if (-3.0 <= x && x < 3.0) {
                auto sinc = [](double v) {
                    // The limit at the centre, where the division would be 0 / 0.
                    if (v == 0.0) return 1.0;
                    const double pi_v = v * 3.141592653589793238462643383279502884;
                    return std::sin(pi_v) / pi_v;
                };
                return sinc(x) * sinc(x / 3.0);
            }
            return 0.0;
        }
        if (x < 0.0) x = -x;
        if (algo == RESIZE_ALGO_BILINEAR) return x < 1.0 ? 1.0 - x : 0.0;
        // What is left is taken as bicubic: weights_of has thrown on any other algorithm before it
        // calls this. At x = 0.5 the weight is 0.5625 and at 1.5 it is -0.0625; the two on each
        // side add up to 1.
        constexpr double a = -0.5;
        if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1;
        if (x < 2.0) return (((x - 5) * x + 8) * x - 4) * a;
        return 0.0;
    }

    // Works out one axis. For output pixel i, bounds holds the first input pixel at 2i and their
    // count at 2i + 1, and weights holds its fixed-point weights from i * ksize on. The returned
    // ksize is that stride, which the passes need to find a pixel's weights.
    static int weights_of(resize_algo algo, int in_size, int out_size, std::vector<int>& bounds, std::vector<int32_t>& weights) {
        double support_of_filter = 0;
        switch (algo) {
            case RESIZE_ALGO_BILINEAR: support_of_filter = 1.0; break;
            case RESIZE_ALGO_BICUBIC: support_of_filter = 2.0; break;
            case RESIZE_ALGO_LANCZOS: support_of_filter = 3.0; break;
            default: throw std::runtime_error("Unsupported resize algorithm");
        }
        double filterscale, scale;
        filterscale = scale = static_cast<double>(in_size) / out_size;
        // Shrinking widens the filter by the ratio so that no input pixel is skipped; enlarging
        // keeps its natural width. Bicubic from 1000 to 250 has scale 4, support 8 and ksize 17;
        // from 100 to 200 it has support 2 and ksize 5.
        if (filterscale < 1.0) filterscale = 1.0;
        const double support = support_of_filter * filterscale;
        const int ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
        std::vector<double> pre(static_cast<size_t>(out_size) * ksize);
        bounds.resize(static_cast<size_t>(out_size) * 2);
        for (int xx = 0; xx < out_size; xx++) {
            // The output pixel's middle in input coordinates. From 1000 to 250 in bicubic, pixel 0
            // has its centre at 2.0: xmin comes to -5 and is raised to 0, xmax is 10, so ten
            // pixels are weighed.
            const double center = (xx + 0.5) * scale;
            double ww = 0.0;
            const double ss = 1.0 / filterscale;
            int xmin = static_cast<int>(center - support + 0.5);
            if (xmin < 0) xmin = 0;
            int xmax = static_cast<int>(center + support + 0.5);
            if (xmax > in_size) xmax = in_size;
            // From here on xmax is a count, not an end.
            xmax -= xmin;
            int x = 0;
            for (x = 0; x < xmax; x++) {
                const double w = filter(algo, (x + xmin - center + 0.5) * ss);
                pre[static_cast<size_t>(xx) * ksize + x] = w;
                ww += w;
            }
            // Windows cut at the picture's edge have lost part of their weights; dividing by the
            // sum keeps the brightness there the same as inside.
            for (x = 0; x < xmax; x++)
                if (ww != 0.0) pre[static_cast<size_t>(xx) * ksize + x] /= ww;
            for (; x < ksize; x++) pre[static_cast<size_t>(xx) * ksize + x] = 0;
            bounds[xx * 2 + 0] = xmin;
            bounds[xx * 2 + 1] = xmax;
        }
        weights.resize(static_cast<size_t>(out_size) * ksize);
        const double fxp_scale = std::ldexp(1.0, precision_bits);
        for (size_t i = 0; i < weights.size(); i++) {
            // The cast drops the fraction towards zero, so half is added away from zero first:
            // -2.6 becomes -3.1 and then -3, where the bare cast would give -2.
            const double rounded = pre[i] * fxp_scale + (pre[i] < 0 ? -0.5 : 0.5);
            weights[i] = static_cast<int32_t>(rounded);
        }
        return ksize;
    }

    // Resizes the width alone: in_ny rows come out, each out_nx pixels of three packed channels.
    std::vector<uint8_t> horizontal(const uint8_t* src, int in_nx, int in_ny, int out_nx, int ksize,
                                    const std::vector<int>& bounds, const std::vector<int32_t>& weights) {
        std::vector<uint8_t> out(static_cast<size_t>(out_nx) * in_ny * 3);
        for (int yy = 0; yy < in_ny; yy++) {
            if (yy % rows_per_check == 0) check();
            const uint8_t* src_row = src + static_cast<size_t>(yy) * in_nx * 3;
            uint8_t* dst_row = out.data() + static_cast<size_t>(yy) * out_nx * 3;
            for (int xx = 0; xx < out_nx; xx++) {
                const int xmin = bounds[xx * 2 + 0];
                const int xcnt = bounds[xx * 2 + 1];
                const int32_t* k = &weights[static_cast<size_t>(xx) * ksize];
                const uint8_t* p = src_row + static_cast<size_t>(xmin) * 3;
                // Starts at one half in fixed point, so the shift below rounds to the nearest: a
                // sum worth 99.6 gives 100, not 99.
                int32_t ss0 = 1 << (precision_bits - 1), ss1 = ss0, ss2 = ss0;
                for (int x = 0; x < xcnt; x++) {
                    ss0 += p[0] * k[x];
                    ss1 += p[1] * k[x];
                    ss2 += p[2] * k[x];
                    p += 3;
                }
                dst_row[xx * 3 + 0] = clip8(ss0 >> precision_bits);
                dst_row[xx * 3 + 1] = clip8(ss1 >> precision_bits);
                dst_row[xx * 3 + 2] = clip8(ss2 >> precision_bits);
            }
        }
        return out;
    }

    // Resizes the height alone. It adds up whole weighted input rows instead of walking down
    // columns, so memory is read in order; in_nx is the width the rows have now, after any
    // horizontal pass.
    std::vector<uint8_t> vertical(const uint8_t* src, int in_nx, int out_ny, int ksize, const std::vector<int>& bounds,
                                  const std::vector<int32_t>& weights) {
        const size_t row = static_cast<size_t>(in_nx) * 3;
        std::vector<uint8_t> out(row * out_ny);
        std::vector<int32_t> acc(row);
        for (int yy = 0; yy < out_ny; yy++) {
            if (yy % rows_per_check == 0) check();
            const int ymin = bounds[yy * 2 + 0];
            const int ycnt = bounds[yy * 2 + 1];
            const int32_t* k = &weights[static_cast<size_t>(yy) * ksize];
            // One running sum for each channel of the row, set back to one half for every output
            // row.
            std::fill(acc.begin(), acc.end(), 1 << (precision_bits - 1));
            for (int y = 0; y < ycnt; y++) {
                const uint8_t* src_row = src + static_cast<size_t>(ymin + y) * row;
                const int32_t w = k[y];
                for (size_t i = 0; i < row; i++) acc[i] += src_row[i] * w;
            }
            uint8_t* dst_row = out.data() + static_cast<size_t>(yy) * row;
            for (size_t i = 0; i < row; i++) dst_row[i] = clip8(acc[i] >> precision_bits);
        }
        return out;
    }

    // The library's Pillow-style resampling: the rows a pass has made are
    // the only state, so a check between them ends it cleanly.
    void resample(const clip_image_u8& img, clip_image_u8& dst, int target_width, int target_height, resize_algo algo) {
        const int src_width = img.get_size().width;
        const int src_height = img.get_size().height;
        const bool need_horizontal = target_width != src_width;
        const bool need_vertical = target_height != src_height;
        std::vector<int> bounds_h, bounds_v;
        std::vector<int32_t> weights_h, weights_v;
        int ksize_h = 0, ksize_v = 0;
        if (need_horizontal) ksize_h = weights_of(algo, src_width, target_width, bounds_h, weights_h);
        if (need_vertical) ksize_v = weights_of(algo, src_height, target_height, bounds_v, weights_v);
        const uint8_t* src = img.get_ro_buf().data();
        if (need_horizontal && need_vertical) {
            // Width first, then height over its result. Each pass rounds to 8 bits, so the other
            // order could give different bytes and break the match with the library's.
            auto temp = horizontal(src, src_width, src_height, target_width, ksize_h, bounds_h, weights_h);
            dst.set_size({target_width, target_height}, false);
            dst.cpy_buf(vertical(temp.data(), target_width, target_height, ksize_v, bounds_v, weights_v));
        } else if (need_horizontal) {
            dst.set_size({target_width, src_height}, false);
            dst.cpy_buf(horizontal(src, src_width, src_height, target_width, ksize_h, bounds_h, weights_h));
        } else if (need_vertical) {
            dst.set_size({src_width, target_height}, false);
            dst.cpy_buf(vertical(src, src_width, target_height, ksize_v, bounds_v, weights_v));
        } else {
            // Reached from a padded resize whose picture already fits: 300 x 200 into 300 x 300
            // has scale 1, so only padding is left to do.
            dst.set_size(img.get_size(), false);
            dst.cpy_buf(img.get_ro_buf());
        }
    }

    void resize(const clip_image_u8& src, clip_image_u8& dst, const clip_image_size& target, resize_algo algo,
                pad_style padding, std::array<uint8_t, 3> pad_color) {
        dst.set_size(target, false);
        if (dst.get_size() == src.get_size()) {
            dst.cpy_buf(src.get_ro_buf());
            return;
        }
        // Without padding the picture is stretched to the target, its proportions not kept.
        if (padding == PAD_NONE) {
            resample(src, dst, target.width, target.height, algo);
            return;
        }
        const float scale_w = static_cast<float>(target.width) / src.get_size().width;
        const float scale_h = static_cast<float>(target.height) / src.get_size().height;
        // The smaller ratio fits both sides, and the other side gets the padding.
        const float scale = std::min(scale_w, scale_h);
        int new_width, new_height;
        if (padding == PAD_NEAREST) {
            // 300 x 100 into 100 x 100 gives a height of 33.3, which is 33 here and 34 in the
            // other branch. The cap at the target guards against a float product that lands just
            // above it.
            new_width = std::min(static_cast<int>(std::round(src.get_size().width * scale)), target.width);
            new_height = std::min(static_cast<int>(std::round(src.get_size().height * scale)), target.height);
        } else {
            new_width = std::min(static_cast<int>(std::ceil(src.get_size().width * scale)), target.width);
            new_height = std::min(static_cast<int>(std::ceil(src.get_size().height * scale)), target.height);
        }
        clip_image_u8 resized;
        resample(src, resized, new_width, new_height, algo);
        int offset_x, offset_y;
        if (padding == PAD_NEAREST) {
            // Follows the rounding chosen above: a height of 33 leaves 67 rows, so the picture
            // starts at row 34; a height of 34 leaves 66 and starts at row 33.
            offset_x = static_cast<int>(std::round((target.width - new_width) / 2.0f));
            offset_y = static_cast<int>(std::round((target.height - new_height) / 2.0f));
        } else {
            offset_x = (target.width - new_width) / 2;
            offset_y = (target.height - new_height) / 2;
        }
        // The pad colour everywhere, then the resized picture over it where it lands.
        const size_t row = static_cast<size_t>(target.width) * 3;
        std::vector<uint8_t> out(row * target.height);
        const auto& from = resized.get_ro_buf();
        for (int y = 0; y < target.height; y++) {
            if (y % rows_per_check == 0) check();
            uint8_t* dst_row = out.data() + static_cast<size_t>(y) * row;
            for (int x = 0; x < target.width; x++)
                for (int c = 0; c < 3; c++) dst_row[x * 3 + c] = pad_color[c];
            const int sy = y - offset_y;
            // Rows above and below the picture keep the pad colour alone.
            if (sy < 0 || sy >= new_height) continue;
            for (int sx = std::max(0, -offset_x); sx < new_width; sx++) {
                const int dx = sx + offset_x;
                if (dx >= target.width) break;
                for (int c = 0; c < 3; c++) dst_row[dx * 3 + c] = from[(static_cast<size_t>(sy) * new_width + sx) * 3 + c];
            }
        }
        dst.cpy_buf(out);
    }

    clip_image_u8 crop(const clip_image_u8& image, int x, int y, int w, int h) {
        // A failed assertion ends the whole process instead of throwing, so slices must lie within
        // the refined picture.
        GGML_ASSERT(x >= 0 && y >= 0 && w > 0 && h > 0);
        GGML_ASSERT(x + w <= image.get_size().width && y + h <= image.get_size().height);
        clip_image_u8 out;
        out.set_size({w, h}, false);
        const auto& from = image.get_ro_buf();
        const size_t stride = static_cast<size_t>(image.get_size().width) * 3;
        std::vector<uint8_t> rows(static_cast<size_t>(w) * h * 3);
        for (int i = 0; i < h; i++) {
            // Copying a row is far cheaper than resampling one, so a check every 128 rows is
            // enough.
            if (i % (rows_per_check * 8) == 0) check();
            std::memcpy(rows.data() + static_cast<size_t>(i) * w * 3, from.data() + (y + i) * stride + static_cast<size_t>(x) * 3,
                        static_cast<size_t>(w) * 3);
        }
        out.cpy_buf(rows);
        return out;
    }

    // The library's mtmd_image_preprocessor_llava_uhd::preprocess, in steps.
    mtmd_image_preproc_out grid(const mtmd_image_preprocessor_llava_uhd& uhd, const clip_image_u8& img) {
        const clip_hparams& hp = uhd.hparams;
        // Depends on the picture's size alone; the pixels are not touched yet.
        const auto inst = uhd.get_slice_instructions(img.get_size());
        mtmd_image_preproc_out output;
        check();
        clip_image_u8 overview;
        resize(img, overview, inst.overview_size, hp.image_resize_algo_ov, hp.image_pad_ov, hp.image_pad_color_ov);
        check();
        // The turn to floats is one library call with no check inside, hence the checks before it
        // and between slices.
        output.append_overview(hp, overview, true);
        if (!inst.slices.empty()) {
            clip_image_u8 refined;
            // Resized from the original picture, not from the overview, so the slices keep its
            // finer detail.
            resize(img, refined, inst.refined_size, hp.image_resize_algo_rf, hp.image_pad_rf, hp.image_pad_color_rf);
            for (const auto& slice : inst.slices) {
                const clip_image_u8 piece = crop(refined, slice.x, slice.y, slice.size.width, slice.size.height);
                check();
                output.append(hp, piece, true);
            }
        }
        output.grid_x = inst.grid_size.width;
        output.grid_y = inst.grid_size.height;
        return output;
    }
};

namespace {

// The projector's own preprocessor behind the stoppable one, which takes a
// picture a request prepares while its scope is alive.
struct StoppablePreprocessor : mtmd_image_preprocessor {
    StoppablePreprocessor(const clip_ctx* ctx, std::unique_ptr<mtmd_image_preprocessor> own)
        : mtmd_image_preprocessor(ctx), own(std::move(own)) {}
    mtmd_image_preproc_out preprocess(const clip_image_u8& img) const override {
        // Placeholders carry a size and no pixels, so there is nothing to resample; the library's
        // own preprocessor answers for them even under a scope.
        if (!current_scope || img.is_placeholder()) return own->preprocess(img);
        // Made anew for each call, so requests side by side share no state through this object.
        Preparation p{current_scope};
        // The cast is unchecked: it holds because make_preparation_stoppable wraps a preprocessor
        // only after repeats() has matched its exact type.
        return p.grid(static_cast<const mtmd_image_preprocessor_llava_uhd&>(*own), img);
    }
    std::unique_ptr<mtmd_image_preprocessor> own;
};

// Only the preparation it repeats: a subclass may slice or lay out otherwise.
bool repeats(const mtmd_image_preprocessor* p) { return p && typeid(*p) == typeid(mtmd_image_preprocessor_llava_uhd); }

}  // namespace

void make_preparation_stoppable(mtmd_context* ctx) {
    // A second call changes nothing, since the wrapper's own type no longer matches.
    if (!ctx || !ctx->ctx_v || !repeats(ctx->image_preproc.get())) return;
    // The old preprocessor moves into the wrapper before the wrapper takes its place. Nothing
    // locks this, so no other thread may be using the context yet.
    ctx->image_preproc = std::make_unique<StoppablePreprocessor>(ctx->ctx_v, std::move(ctx->image_preproc));
}

int same_preparation(mtmd_context* ctx, int width, int height, std::uint32_t seed) {
    // Also tells whether the projector was wrapped at all: without the wrapper there is no second
    // preparation to compare.
    auto* stoppable = ctx ? dynamic_cast<StoppablePreprocessor*>(ctx->image_preproc.get()) : nullptr;
    if (!stoppable) return -1;
    std::mt19937 random(seed);
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    // Noise over a gradient: every rounding of the resampling is met.
    for (size_t i = 0; i < rgb.size(); i++) rgb[i] = static_cast<uint8_t>((i / 3 % width) * 255 / width / 2 + random() % 128);
    clip_image_u8 img;
    img.set_size({width, height}, false);
    img.cpy_buf(rgb);
    // Called on the inner preprocessor directly, so this is the library's result whatever scope is
    // alive.
    const auto theirs = stoppable->own->preprocess(img);
    const std::int32_t never = 0;
    // Without a scope the wrapper would hand the picture to the library, and the library would be
    // compared with itself. The flag stays zero and the deadline is an hour away, so neither is
    // meant to end the run.
    PreparationScope scope(&never, std::chrono::steady_clock::now() + std::chrono::hours(1));
    const auto ours = stoppable->preprocess(img);
    auto same = [](const clip_image_f32& a, const clip_image_f32& b) {
        if (a.nx() != b.nx() || a.ny() != b.ny() || a.is_placeholder() != b.is_placeholder()) return false;
        if (a.is_placeholder()) return true;
        const auto &x = a.get_ro_buf(), &y = b.get_ro_buf();
        // Compares bytes, not values: even 0.0 against -0.0 counts as a difference.
        return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0;
    };
    // The entry counts must agree before the loop below indexes both lists by one counter.
    if (theirs.grid_x != ours.grid_x || theirs.grid_y != ours.grid_y || theirs.entries.size() != ours.entries.size() ||
        !same(theirs.overview, ours.overview))
        return 0;
    for (size_t i = 0; i < ours.entries.size(); i++)
        if (!same(theirs.entries[i], ours.entries[i])) return 0;
    return 1;
}

}  // namespace tolvar::vision
