// The engine's picture reader: llama.cpp's multimodal library (mtmd), built
// from the source node-llama-cpp ships and linked to the very llama and ggml
// libraries node-llama-cpp has loaded, so a picture is encoded by the
// projector and decoded into the same context, sequence and cache as the text
// around it. node-llama-cpp keeps its llama_context inside its own wrapped
// object; its header, from the same pinned package, gives the field.
//
// Pictures are read on a thread of their own per request, never on the
// thread pool node-llama-cpp decodes text on, so a picture that is slow to
// read holds no other chat; each is walked first by the same rule the app's
// readers use (core/src/formats/picture_work), and its decode, and a grid
// projector's preparation of it (preparation.cpp), end at the request's
// deadline or at its stop flag; the pixels of the latest requests'
// pictures are kept, within a bound, for the chat's next question. Requests
// side by side tokenize on one projector at once: the library's tokenizer
// and preprocessors keep their state in the call (the projector's context
// is only read), and the kept pixels are shared read-only. The other
// calls that encode or decode run on a worker thread; the caller holds
// node-llama-cpp's own context lock around evalImage, so no decode of its own
// runs on the context meanwhile. trial() is the exception: it runs alone in a
// short-lived process of its own, where a projector that trips one of the
// library's assertions ends nothing but that process. A projector's grid (the
// sizes a large picture is resized to and cut into slices) is checked before
// the library slices anything by it, at the trial and at open alike.

#include <node_api.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AddonContext.h"
#include "hash.h"
#include "formats/picture_kind.h"
#include "picture_decode.h"
#include "preparation.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "llama.h"
#include "mtmd-helper.h"
#include "mtmd.h"

namespace {

struct Projector {
    mtmd_context* mtmd = nullptr;
    ~Projector() {
        if (mtmd) mtmd_free(mtmd);
    }
};

// One request's prepared prompt. The pictures' part of it (a grid
// projector's canvas and slices as floats, hundreds of MB) is freed by
// release() once the request ends, never left to a collection of the
// JavaScript handles that point into it. A picture being evaluated holds it
// (acquire/done), so a release then frees it when that evaluation ends,
// without the caller's thread waiting for it.
struct Chunks {
    mtmd_input_chunks* list = nullptr;
    bool acquire() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (released_ || !list) return false;
        users_++;
        return true;
    }
    void done() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--users_ == 0 && released_) free_list();
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        if (users_ == 0) free_list();
    }
    ~Chunks() { free_list(); }

private:
    void free_list() {
        if (list) mtmd_input_chunks_free(list);
        list = nullptr;
    }
    std::mutex mutex_;
    int users_ = 0;
    bool released_ = false;
};

// A chunk handed to JavaScript keeps the list it belongs to alive.
struct ChunkRef {
    std::shared_ptr<Chunks> chunks;
    const mtmd_input_chunk* chunk = nullptr;
};

void throw_error(napi_env env, const std::string& message) { napi_throw_error(env, nullptr, message.c_str()); }

std::string string_arg(napi_env env, napi_value v) {
    size_t n = 0;
    napi_get_value_string_utf8(env, v, nullptr, 0, &n);
    std::string s(n, '\0');
    napi_get_value_string_utf8(env, v, s.data(), n + 1, &n);
    return s;
}

// node-llama-cpp's context object wraps its AddonContext.
llama_context* context_of(napi_env env, napi_value js_context) {
    void* wrapped = nullptr;
    if (napi_unwrap(env, js_context, &wrapped) != napi_ok || wrapped == nullptr) return nullptr;
    auto* addon = reinterpret_cast<AddonContext*>(wrapped);
    return addon->contextLoaded && !addon->disposed ? addon->ctx : nullptr;
}

// The call's first n arguments; napi fills the missing ones with undefined.
std::vector<napi_value> args_of(napi_env env, napi_callback_info info, size_t n) {
    std::vector<napi_value> argv(n);
    napi_get_cb_info(env, info, &n, argv.data(), nullptr, nullptr);
    return argv;
}

template <typename T>
T* external_of(napi_env env, napi_value v) {
    void* data = nullptr;
    if (napi_get_value_external(env, v, &data) != napi_ok) return nullptr;
    return static_cast<T*>(data);
}

// One job on a worker thread: run() there, then settle() on the main thread.
struct Job {
    napi_deferred deferred = nullptr;
    napi_async_work work = nullptr;
    std::string error;
    virtual ~Job() = default;
    virtual void run() = 0;
    virtual napi_value result(napi_env env) = 0;
};

napi_value start(napi_env env, Job* job, const char* name) {
    napi_value promise, resource_name;
    napi_create_promise(env, &job->deferred, &promise);
    napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &resource_name);
    napi_create_async_work(
        env, nullptr, resource_name, [](napi_env, void* data) { static_cast<Job*>(data)->run(); },
        [](napi_env env, napi_status, void* data) {
            std::unique_ptr<Job> job(static_cast<Job*>(data));
            if (job->error.empty()) {
                napi_resolve_deferred(env, job->deferred, job->result(env));
            } else {
                napi_value message, error;
                napi_create_string_utf8(env, job->error.c_str(), NAPI_AUTO_LENGTH, &message);
                napi_create_error(env, nullptr, message, &error);
                napi_reject_deferred(env, job->deferred, error);
            }
            napi_delete_async_work(env, job->work);
        },
        job, &job->work);
    napi_queue_async_work(env, job->work);
    return promise;
}

// Drops the library's debug chatter; everything else goes to the engine's log.
void log_line(ggml_log_level level, const char* text, void*) {
    if (level == GGML_LOG_LEVEL_DEBUG) return;
    std::fputs(text, stderr);
}

// The largest side the library's size arithmetic allows (it asserts on more).
constexpr int64_t largest_side = 46000;

// What is wrong with the projector's grid, or "": every size of it must be a
// whole number of slices of the projector's picture size, and hold no more
// than `pixel_budget` pixels, the most the engine reads of one picture.
std::string grid_problem(const std::string& path, int64_t pixel_budget) {
    gguf_init_params params{true, nullptr};
    std::unique_ptr<gguf_context, decltype(&gguf_free)> gguf(gguf_init_from_file(path.c_str(), params), gguf_free);
    if (!gguf) return "";  // the library says why it cannot read it
    const int64_t grid = gguf_find_key(gguf.get(), "clip.vision.image_grid_pinpoints");
    if (grid < 0) return "";
    const int64_t size_key = gguf_find_key(gguf.get(), "clip.vision.image_size");
    if (size_key < 0 || gguf_get_kv_type(gguf.get(), size_key) != GGUF_TYPE_UINT32) return "";
    const int64_t slice = gguf_get_val_u32(gguf.get(), size_key);
    if (gguf_get_kv_type(gguf.get(), grid) != GGUF_TYPE_ARRAY || gguf_get_arr_type(gguf.get(), grid) != GGUF_TYPE_INT32)
        return "its grid is not a list of whole numbers";
    const size_t n = gguf_get_arr_n(gguf.get(), grid);
    if (n % 2 != 0) return "its grid is not a list of widths and heights";
    const auto* sides = static_cast<const int32_t*>(gguf_get_arr_data(gguf.get(), grid));
    for (size_t i = 0; i < n; i += 2) {
        const int64_t w = sides[i], h = sides[i + 1];
        const std::string size = std::to_string(w) + " x " + std::to_string(h);
        if (slice <= 0 || w <= 0 || h <= 0 || w % slice != 0 || h % slice != 0)
            return "its grid size " + size + " is not a whole number of its " + std::to_string(slice) + "-pixel slices";
        if (w > largest_side || h > largest_side)
            return "its grid size " + size + " has a side past the " + std::to_string(largest_side) +
                   " pixels the library can slice";
        if (w * h > pixel_budget)
            return "its grid size " + size + " cuts a picture into slices of more than the " +
                   std::to_string(pixel_budget) + " pixels this engine reads of a picture";
    }
    return "";
}

// The projector's picture size and the sizes of its grid (widths and
// heights in turn), as far as its metadata gives them.
struct ProjectorSizes {
    int64_t side = 0;
    std::vector<std::pair<int64_t, int64_t>> grid;
};

ProjectorSizes projector_sizes(const std::string& path) {
    ProjectorSizes out;
    gguf_init_params params{true, nullptr};
    std::unique_ptr<gguf_context, decltype(&gguf_free)> gguf(gguf_init_from_file(path.c_str(), params), gguf_free);
    if (!gguf) return out;
    const int64_t size_key = gguf_find_key(gguf.get(), "clip.vision.image_size");
    if (size_key >= 0 && gguf_get_kv_type(gguf.get(), size_key) == GGUF_TYPE_UINT32)
        out.side = gguf_get_val_u32(gguf.get(), size_key);
    const int64_t grid = gguf_find_key(gguf.get(), "clip.vision.image_grid_pinpoints");
    if (grid >= 0 && gguf_get_kv_type(gguf.get(), grid) == GGUF_TYPE_ARRAY &&
        gguf_get_arr_type(gguf.get(), grid) == GGUF_TYPE_INT32) {
        const auto* sides = static_cast<const int32_t*>(gguf_get_arr_data(gguf.get(), grid));
        for (size_t i = 0; i + 1 < gguf_get_arr_n(gguf.get(), grid); i += 2) out.grid.emplace_back(sides[i], sides[i + 1]);
    }
    return out;
}

// The decoded pixels of the last request's pictures, as the library's
// pictures, by the digest of their bytes: a chat's later questions send its
// earlier pictures again, and each is decoded once. A request keeps only its
// own pictures here (the others go before it decodes), and no more than
// kept_bytes of them. A picture kept is the one the request hands the
// library, not a copy of it, so while its request runs it costs what a
// picture not kept costs, and after it no more than its decode did.
class DecodedPictures {
public:
    static constexpr size_t kept_bytes = 160u << 20;
    using Bitmap = std::shared_ptr<mtmd_bitmap>;
    // Drops every picture not among `ids`.
    void keep_only(const std::vector<std::string>& ids) {
        std::lock_guard<std::mutex> lock(mutex_);
        pictures_.erase(std::remove_if(pictures_.begin(), pictures_.end(),
                                       [&](const Picture& p) { return std::find(ids.begin(), ids.end(), p.id) == ids.end(); }),
                        pictures_.end());
    }
    Bitmap find(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& p : pictures_)
            if (p.id == id) return p.bitmap;
        return nullptr;
    }
    // Keeps the picture while the kept ones fit within kept_bytes; requests
    // side by side may decode the same bytes, and one copy is kept.
    void add(const std::string& id, const Bitmap& bitmap, size_t bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t held = 0;
        for (const auto& p : pictures_) {
            if (p.id == id) return;
            held += p.bytes;
        }
        if (held + bytes <= kept_bytes) pictures_.push_back({id, bitmap, bytes});
    }

private:
    struct Picture {
        std::string id;
        Bitmap bitmap;
        size_t bytes = 0;
    };
    std::mutex mutex_;
    std::vector<Picture> pictures_;
};

DecodedPictures decoded_pictures;

struct OpenJob : Job {
    std::string path;
    std::string marker;
    const llama_model* model = nullptr;
    int threads = 1;
    int64_t pixel_budget = 0;
    std::unique_ptr<Projector> projector;
    void run() override {
        if (auto problem = grid_problem(path, pixel_budget); !problem.empty()) {
            error = "the projector is refused: " + problem;
            return;
        }
        auto params = mtmd_context_params_default();
        params.use_gpu = false;
        params.n_threads = threads;
        params.print_timings = true;
        params.warmup = true;
        params.media_marker = marker.c_str();
        auto p = std::make_unique<Projector>();
        p->mtmd = mtmd_init_from_file(path.c_str(), model, params);
        if (!p->mtmd) {
            error = "the file is not a projector this engine can load";
            return;
        }
        if (!mtmd_support_vision(p->mtmd)) {
            error = "the projector reads no pictures";
            return;
        }
        tolvar::vision::make_preparation_stoppable(p->mtmd);
        projector = std::move(p);
    }
    napi_value result(napi_env env) override {
        napi_value v;
        napi_create_external(
            env, projector.release(), [](napi_env, void* data, void*) { delete static_cast<Projector*>(data); },
            nullptr, &v);
        return v;
    }
};

// open(context, mmprojPath, threads, marker, pixelBudget) → Promise<projector>.
// The marker stands for a picture in the prompt text; the caller makes one
// that no client text can hold.
napi_value open(napi_env env, napi_callback_info info) {
    const auto argv = args_of(env, info, 5);
    llama_context* ctx = context_of(env, argv[0]);
    if (!ctx) {
        throw_error(env, "no loaded context to read pictures into");
        return nullptr;
    }
    auto* job = new OpenJob();
    job->model = llama_get_model(ctx);
    job->path = string_arg(env, argv[1]);
    int32_t threads = 1;
    napi_get_value_int32(env, argv[2], &threads);
    job->threads = threads > 0 ? threads : 1;
    job->marker = string_arg(env, argv[3]);
    napi_get_value_int64(env, argv[4], &job->pixel_budget);
    return start(env, job, "tolvar.vision.open");
}

// A job on a thread of its own, settled on the main thread through a
// thread-safe function: the pictures of one request cannot take the thread
// pool node-llama-cpp evaluates every slot's text on.
struct OwnThreadJob : Job {
    napi_threadsafe_function done = nullptr;
    // On the main thread once the job has run, however it ended.
    virtual void release(napi_env) {}
};

napi_value start_on_own_thread(napi_env env, OwnThreadJob* job, const char* name) {
    napi_value promise, resource_name;
    napi_create_promise(env, &job->deferred, &promise);
    napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &resource_name);
    napi_create_threadsafe_function(
        env, nullptr, nullptr, resource_name, 0, 1, nullptr, nullptr, job,
        [](napi_env env, napi_value, void* context, void*) {
            std::unique_ptr<OwnThreadJob> job(static_cast<OwnThreadJob*>(context));
            job->release(env);
            if (job->error.empty()) {
                napi_resolve_deferred(env, job->deferred, job->result(env));
            } else {
                napi_value message, error;
                napi_create_string_utf8(env, job->error.c_str(), NAPI_AUTO_LENGTH, &message);
                napi_create_error(env, nullptr, message, &error);
                napi_reject_deferred(env, job->deferred, error);
            }
            napi_release_threadsafe_function(job->done, napi_tsfn_release);
        },
        &job->done);
    std::thread([job] {
        job->run();
        napi_call_threadsafe_function(job->done, nullptr, napi_tsfn_blocking);
    }).detach();
    return promise;
}

// A request whose pictures were not read by its deadline; the engine's
// JavaScript tells it from a refusal by its start.
std::string late_words(int64_t deadline_ms) {
    const std::string limit = deadline_ms % 1000 == 0 ? std::to_string(deadline_ms / 1000) + " s"
                                                        : std::to_string(deadline_ms) + " ms";
    return "the request's pictures were not read within the " + limit + " a request's pictures may take";
}

struct TokenizeJob : OwnThreadJob {
    Projector* projector = nullptr;
    std::string text;
    // The request's own Buffers, read in place: a copy of tens of MB here
    // was main-thread time no Stop reached, and the pictures' bytes twice
    // in memory while they decode.
    std::vector<std::span<const unsigned char>> pictures;
    std::vector<napi_ref> picture_refs;
    std::shared_ptr<Chunks> chunks = std::make_shared<Chunks>();
    // The request's stop flag (an Int32Array the caller keeps while this runs).
    napi_ref stop_ref = nullptr;
    const int32_t* stop = nullptr;
    int64_t deadline_ms = 0;
    void run() override {
        const auto t0 = std::chrono::steady_clock::now();
        const auto deadline = t0 + std::chrono::milliseconds(deadline_ms);
        // The request's pictures, held until the library has prepared them.
        std::vector<DecodedPictures::Bitmap> held;
        std::vector<std::string> ids;
        for (const auto& bytes : pictures) ids.push_back(hash_sha256_hex(bytes.data(), bytes.size()));
        decoded_pictures.keep_only(ids);
        for (size_t i = 0; i < pictures.size(); i++) {
            const std::string which = "picture " + std::to_string(i + 1);
            const auto& bytes = pictures[i];
            if (auto kept = decoded_pictures.find(ids[i])) {
                held.push_back(std::move(kept));
                std::fprintf(stderr, "vision: %s read from its kept pixels\n", which.c_str());
                continue;
            }
            using Outcome = tolvar::vision::DecodedPicture::Outcome;
            auto picture = tolvar::vision::decode_picture(bytes.data(), bytes.size(), stop, deadline);
            if (picture.outcome != Outcome::decoded) {
                if (picture.outcome == Outcome::refused) {
                    error = which + " " + picture.words;
                } else if (picture.outcome == Outcome::failed) {
                    // A kind whose decoder takes only some of its forms (a
                    // run-length BMP) is named as every other reader names it.
                    const auto kind = tolvar::formats::refused_picture_kind(bytes, true);
                    error = kind != tolvar::formats::PictureKind::none ? which + " is " + tolvar::formats::unreadable_kind_words(kind)
                                                                       : which + " could not be decoded";
                } else {
                    const bool stopped = picture.outcome == Outcome::stopped;
                    std::fprintf(stderr, "vision: %s's decode ended after %lld ms: %s\n", which.c_str(), picture.ms,
                                 stopped ? "the request was stopped" : "past its deadline");
                    // Past the deadline the request is late, not this picture
                    // wrong: the words name no picture, so none is left out for it.
                    error = stopped ? "the request was stopped while its pictures were read"
                                    : late_words(deadline_ms);
                }
                return;
            }
            std::fprintf(stderr, "vision: %s decoded in %lld ms\n", which.c_str(), picture.ms);
            const size_t size = static_cast<size_t>(picture.width) * picture.height * 3;
            // The library copies the pixels into its picture: the decode goes
            // at once, so a picture is held once until the library copies it
            // again to prepare it.
            DecodedPictures::Bitmap bitmap(mtmd_bitmap_init(picture.width, picture.height, picture.rgb), mtmd_bitmap_free);
            tolvar::vision::free_picture(picture);
            // The same id for the same bytes, as the library's own helper gives.
            mtmd_bitmap_set_id(bitmap.get(), ids[i].c_str());
            decoded_pictures.add(ids[i], bitmap, size);
            held.push_back(std::move(bitmap));
        }
        std::vector<const mtmd_bitmap*> bitmaps;
        for (const auto& b : held) bitmaps.push_back(b.get());
        chunks->list = mtmd_input_chunks_init();
        mtmd_input_text input{text.c_str(), text.size(), true, true};
        const auto prepared = std::chrono::steady_clock::now();
        int32_t rc = 0;
        bool stopped = false, late = false;
        {
            // The same stop and deadline end the pictures' preparation.
            tolvar::vision::PreparationScope scope(stop, deadline);
            rc = mtmd_tokenize(projector->mtmd, chunks->list, &input, bitmaps.data(), bitmaps.size());
            // Not every step of the library's preparation passes a check: one
            // that ended after a stop or past the deadline is said so too.
            stopped = scope.stopped() || (stop && __atomic_load_n(stop, __ATOMIC_RELAXED) != 0);
            late = !stopped && (scope.late() || std::chrono::steady_clock::now() > deadline);
        }
        held.clear();
        if (stopped || late) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - prepared).count();
            std::fprintf(stderr, "vision: the pictures' preparation ended after %lld ms: %s\n", static_cast<long long>(ms),
                         stopped ? "the request was stopped" : "past its deadline");
            // What the library made of the pictures before goes now.
            mtmd_input_chunks_free(chunks->list);
            chunks->list = mtmd_input_chunks_init();
            error = stopped ? "the request was stopped while its pictures were read" : late_words(deadline_ms);
        } else if (rc == 1) {
            error = "the prompt's picture markers do not match its pictures";
        } else if (rc != 0) {
            error = "a picture could not be prepared for the projector";
        }
    }
    void release(napi_env env) override {
        if (stop_ref) napi_delete_reference(env, stop_ref);
        stop_ref = nullptr;
        for (auto ref : picture_refs) napi_delete_reference(env, ref);
        picture_refs.clear();
    }
    napi_value result(napi_env env) override {
        napi_value out;
        const size_t n = mtmd_input_chunks_size(chunks->list);
        napi_create_array_with_length(env, n, &out);
        for (size_t i = 0; i < n; i++) {
            const mtmd_input_chunk* chunk = mtmd_input_chunks_get(chunks->list, i);
            napi_value item, v;
            napi_create_object(env, &item);
            if (mtmd_input_chunk_get_type(chunk) == MTMD_INPUT_CHUNK_TYPE_TEXT) {
                size_t count = 0;
                const llama_token* tokens = mtmd_input_chunk_get_tokens_text(chunk, &count);
                napi_create_array_with_length(env, count, &v);
                for (size_t t = 0; t < count; t++) {
                    napi_value token;
                    napi_create_int32(env, tokens[t], &token);
                    napi_set_element(env, v, t, token);
                }
                napi_set_named_property(env, item, "tokens", v);
            } else {
                napi_create_string_utf8(env, mtmd_input_chunk_get_id(chunk) ? mtmd_input_chunk_get_id(chunk) : "",
                                        NAPI_AUTO_LENGTH, &v);
                napi_set_named_property(env, item, "id", v);
                napi_create_int64(env, static_cast<int64_t>(mtmd_input_chunk_get_n_tokens(chunk)), &v);
                napi_set_named_property(env, item, "nTokens", v);
                napi_create_int64(env, mtmd_input_chunk_get_n_pos(chunk), &v);
                napi_set_named_property(env, item, "nPos", v);
                napi_create_external(
                    env, new ChunkRef{chunks, chunk}, [](napi_env, void* data, void*) { delete static_cast<ChunkRef*>(data); },
                    nullptr, &v);
                napi_set_named_property(env, item, "chunk", v);
            }
            napi_set_element(env, out, i, item);
        }
        return out;
    }
};

// tokenize(projector, text, pictures: Buffer[], stop: Int32Array(1), deadlineMs)
// → Promise<chunk[]>: text chunks as {tokens}, pictures as {id, nTokens,
// nPos, chunk}. Setting stop[0] ends the pictures' decoding.
napi_value tokenize(napi_env env, napi_callback_info info) {
    const auto argv = args_of(env, info, 5);
    auto* projector = external_of<Projector>(env, argv[0]);
    if (!projector) {
        throw_error(env, "no projector");
        return nullptr;
    }
    auto job = std::make_unique<TokenizeJob>();
    job->projector = projector;
    job->text = string_arg(env, argv[1]);
    uint32_t count = 0;
    napi_get_array_length(env, argv[2], &count);
    for (uint32_t i = 0; i < count; i++) {
        napi_value item;
        napi_get_element(env, argv[2], i, &item);
        void* data = nullptr;
        size_t len = 0;
        if (napi_get_buffer_info(env, item, &data, &len) != napi_ok) {
            job->release(env);
            throw_error(env, "every picture must be a Buffer");
            return nullptr;
        }
        napi_ref ref = nullptr;
        napi_create_reference(env, item, 1, &ref);
        job->picture_refs.push_back(ref);
        job->pictures.emplace_back(static_cast<const unsigned char*>(data), len);
    }
    napi_typedarray_type type;
    size_t length = 0;
    void* stop = nullptr;
    if (napi_get_typedarray_info(env, argv[3], &type, &length, &stop, nullptr, nullptr) != napi_ok ||
        type != napi_int32_array || length < 1 || napi_get_value_int64(env, argv[4], &job->deadline_ms) != napi_ok ||
        job->deadline_ms <= 0) {
        job->release(env);
        throw_error(env, "tokenize needs a stop flag (an Int32Array) and a deadline in milliseconds");
        return nullptr;
    }
    napi_create_reference(env, argv[3], 1, &job->stop_ref);
    job->stop = static_cast<const int32_t*>(stop);
    return start_on_own_thread(env, job.release(), "tolvar.vision.tokenize");
}

// The positions a prompt takes in a slot's sequence: its text tokens and,
// for each picture chunk, its tokens or its positions, whichever are more.
// -1 when the library could not prepare it.
int64_t prompt_positions(Projector& p, const std::string& text, const mtmd_bitmap* bitmap) {
    Chunks chunks;
    chunks.list = mtmd_input_chunks_init();
    mtmd_input_text input{text.c_str(), text.size(), true, true};
    const mtmd_bitmap* bitmaps[] = {bitmap};
    if (mtmd_tokenize(p.mtmd, chunks.list, &input, bitmaps, bitmap ? 1 : 0) != 0) return -1;
    int64_t n = 0;
    for (size_t i = 0; i < mtmd_input_chunks_size(chunks.list); i++) {
        const mtmd_input_chunk* chunk = mtmd_input_chunks_get(chunks.list, i);
        const auto tokens = static_cast<int64_t>(mtmd_input_chunk_get_n_tokens(chunk));
        n += mtmd_input_chunk_get_type(chunk) == MTMD_INPUT_CHUNK_TYPE_TEXT
                 ? tokens
                 : std::max<int64_t>(tokens, mtmd_input_chunk_get_n_pos(chunk));
    }
    return n;
}

// Resident bytes of this process, from /proc (0 when unreadable).
int64_t resident_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long long size = 0, resident = 0;
    const int got = std::fscanf(f, "%lld %lld", &size, &resident);
    std::fclose(f);
    return got == 2 ? resident * sysconf(_SC_PAGESIZE) : 0;
}

// The most this process grew past its size at the start, sampled on a
// thread of its own until stop().
class PeakWatch {
public:
    PeakWatch() : base_(resident_bytes()), most_(base_), thread_([this] { watch(); }) {}
    ~PeakWatch() { stop(); }
    int64_t stop() {
        if (thread_.joinable()) {
            done_ = true;
            thread_.join();
            most_ = std::max(most_.load(), resident_bytes());
        }
        return std::max<int64_t>(0, most_ - base_);
    }

private:
    void watch() {
        while (!done_) {
            most_ = std::max(most_.load(), resident_bytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    const int64_t base_;
    std::atomic<int64_t> most_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// A w x h grey picture with a darker diagonal: some structure, so a
// projector whose graph divides by a picture's spread meets one.
std::vector<unsigned char> trial_picture(int w, int h) {
    std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3, 160);
    for (int y = 0; y < h; y++) {
        const int x = static_cast<int>(static_cast<int64_t>(y) * w / h);
        for (int c = 0; c < 3; c++) rgb[(static_cast<size_t>(y) * w + x) * 3 + c] = 40;
    }
    return rgb;
}

// The most this process grows while the library prepares a w x h picture
// for the projector (the picture itself made before), or -1 when it could
// not be prepared.
int64_t preparation_bytes(Projector& projector, int64_t width, int64_t height) {
    const auto rgb = trial_picture(static_cast<int>(width), static_cast<int>(height));
    mtmd_bitmap* picture = mtmd_bitmap_init(static_cast<uint32_t>(width), static_cast<uint32_t>(height), rgb.data());
    int64_t grown = 0;
    int32_t rc = 0;
    {
        PeakWatch peak;
        Chunks chunks;
        chunks.list = mtmd_input_chunks_init();
        const std::string text = std::string(mtmd_get_marker(projector.mtmd)) + " ?";
        mtmd_input_text input{text.c_str(), text.size(), true, true};
        const mtmd_bitmap* bitmaps[] = {picture};
        rc = mtmd_tokenize(projector.mtmd, chunks.list, &input, bitmaps, 1);
        grown = peak.stop();
    }
    mtmd_bitmap_free(picture);
    return rc == 0 ? grown : -1;
}

// The most positions one picture the engine takes can cost with this
// projector, once at load: what the app reserves of a window for each
// picture. The pictures are the library's placeholders (a size without
// pixels, counted as a real picture is sliced, nothing decoded or encoded),
// so sizing even the largest costs next to nothing. A grid projector slices
// a picture by the grid size it picks, and a picture of each size picks that
// size, so one picture a size of the grid, with the small, the square, the
// wide and the tall ones at the largest pixel count the engine reads, gives
// every count the slicing can reach; without a grid a picture costs what its
// shape decides, and these shapes hold the most slices.
struct BoundJob : Job {
    Projector* projector = nullptr;
    std::string path;
    int64_t pixel_budget = 0;
    int64_t tokens = 0;
    int64_t width = 0, height = 0;
    int64_t context_tokens = 0;
    int64_t work_bytes = 0;
    int64_t least_tokens = 0, least_work_bytes = 0;
    void run() override {
        const auto sizes = projector_sizes(path);
        const int64_t s = std::clamp<int64_t>(sizes.side, 16, largest_side / 4);
        std::vector<std::pair<int64_t, int64_t>> shapes{{16, 16}, {s, s}, {s + s / 2 + 1, s + s / 2 + 1}, {4 * s, s}, {s, 4 * s}};
        const auto square = static_cast<int64_t>(std::sqrt(static_cast<double>(pixel_budget)));
        const auto wide = static_cast<int64_t>(std::sqrt(static_cast<double>(pixel_budget) / 4));
        shapes.insert(shapes.end(), {{square, square}, {4 * wide, wide}, {wide, 4 * wide}});
        shapes.insert(shapes.end(), sizes.grid.begin(), sizes.grid.end());
        const std::string marker = mtmd_get_marker(projector->mtmd);
        const int64_t words = prompt_positions(*projector, " ?", nullptr);
        if (words < 0) {
            error = "the projector's prompt could not be prepared";
            return;
        }
        for (const auto& [w, h] : shapes) {
            if (w <= 0 || h <= 0 || w > largest_side || h > largest_side || w * h > pixel_budget) continue;
            mtmd_bitmap* picture = mtmd_bitmap_init(static_cast<uint32_t>(w), static_cast<uint32_t>(h), nullptr);
            const int64_t n = prompt_positions(*projector, marker + " ?", picture);
            mtmd_bitmap_free(picture);
            if (n < 0) {
                error = "a picture of " + std::to_string(w) + " x " + std::to_string(h) +
                        " pixels could not be prepared for the projector";
                return;
            }
            if (w == 16 && h == 16) least_tokens = n - words;
            if (n - words > tokens) {
                tokens = n - words;
                width = w;
                height = h;
            }
        }
        if (tokens <= 0) {
            error = "the projector gave a picture no positions";
            return;
        }
        // A picture that cannot fit the context refuses the projector: no
        // need to know what it would cost.
        if (context_tokens > 0 && tokens >= context_tokens) return;
        // The memory the library takes to prepare that picture (its resized
        // canvas and every slice as floats), held until the request ends:
        // pictures of one request add up, so the engine counts them by it.
        // The same for the smallest picture, which no grid slices: a
        // picture between them is counted by its own positions.
        work_bytes = preparation_bytes(*projector, width, height);
        least_work_bytes = work_bytes < 0 ? -1 : preparation_bytes(*projector, 16, 16);
        if (work_bytes < 0 || least_work_bytes < 0)
            error = "a picture of " + std::to_string(work_bytes < 0 ? width : 16) + " x " +
                    std::to_string(work_bytes < 0 ? height : 16) + " pixels could not be prepared for the projector";
    }
    napi_value result(napi_env env) override {
        napi_value out, v;
        napi_create_object(env, &out);
        napi_create_int64(env, tokens, &v);
        napi_set_named_property(env, out, "tokens", v);
        napi_create_int64(env, width, &v);
        napi_set_named_property(env, out, "width", v);
        napi_create_int64(env, height, &v);
        napi_set_named_property(env, out, "height", v);
        napi_create_int64(env, work_bytes, &v);
        napi_set_named_property(env, out, "workBytes", v);
        napi_create_int64(env, least_tokens, &v);
        napi_set_named_property(env, out, "leastTokens", v);
        napi_create_int64(env, least_work_bytes, &v);
        napi_set_named_property(env, out, "leastWorkBytes", v);
        return out;
    }
};

// pictureBound(projector, mmprojPath, pixelBudget, contextTokens) →
// Promise<{tokens, width, height, workBytes, leastTokens, leastWorkBytes}>:
// the most positions a picture takes, the size that takes them, and the
// memory the library took to prepare a picture of it, and the same of a
// 16 x 16 picture (the memory 0, not measured, when the most positions
// alone pass contextTokens).
napi_value picture_bound(napi_env env, napi_callback_info info) {
    const auto argv = args_of(env, info, 4);
    auto* projector = external_of<Projector>(env, argv[0]);
    if (!projector) {
        throw_error(env, "no projector");
        return nullptr;
    }
    auto* job = new BoundJob();
    job->projector = projector;
    job->path = string_arg(env, argv[1]);
    napi_get_value_int64(env, argv[2], &job->pixel_budget);
    napi_get_value_int64(env, argv[3], &job->context_tokens);
    return start(env, job, "tolvar.vision.bound");
}

// The positions each of a list of picture sizes takes with the projector,
// counted on the library's placeholders (nothing decoded or prepared).
struct PositionsJob : Job {
    Projector* projector = nullptr;
    std::vector<std::pair<int64_t, int64_t>> sizes;
    std::vector<int64_t> positions;
    void run() override {
        const std::string marker = mtmd_get_marker(projector->mtmd);
        const int64_t words = prompt_positions(*projector, " ?", nullptr);
        for (const auto& [w, h] : sizes) {
            int64_t n = -1;
            if (words >= 0 && w > 0 && h > 0 && w <= largest_side && h <= largest_side) {
                mtmd_bitmap* picture = mtmd_bitmap_init(static_cast<uint32_t>(w), static_cast<uint32_t>(h), nullptr);
                n = prompt_positions(*projector, marker + " ?", picture);
                mtmd_bitmap_free(picture);
            }
            positions.push_back(n < 0 ? -1 : n - words);
        }
    }
    napi_value result(napi_env env) override {
        napi_value out, v;
        napi_create_array_with_length(env, positions.size(), &out);
        for (size_t i = 0; i < positions.size(); i++) {
            napi_create_int64(env, positions[i], &v);
            napi_set_element(env, out, i, v);
        }
        return out;
    }
};

// picturePositions(projector, [width, height, ...]) → Promise<positions[]>
// (-1 for a size the library could not prepare).
napi_value picture_positions(napi_env env, napi_callback_info info) {
    const auto argv = args_of(env, info, 2);
    auto* projector = external_of<Projector>(env, argv[0]);
    uint32_t n = 0;
    if (!projector || napi_get_array_length(env, argv[1], &n) != napi_ok || n % 2 != 0) {
        throw_error(env, "picturePositions needs a projector and a list of widths and heights");
        return nullptr;
    }
    auto* job = new PositionsJob();
    job->projector = projector;
    for (uint32_t i = 0; i < n; i += 2) {
        napi_value a, b;
        int64_t w = 0, h = 0;
        napi_get_element(env, argv[1], i, &a);
        napi_get_element(env, argv[1], i + 1, &b);
        napi_get_value_int64(env, a, &w);
        napi_get_value_int64(env, b, &h);
        job->sizes.emplace_back(w, h);
    }
    return start(env, job, "tolvar.vision.positions");
}

// Whether the stoppable preparation makes the library's floats of a picture.
struct SamePreparationJob : Job {
    Projector* projector = nullptr;
    int width = 0, height = 0;
    uint32_t seed = 0;
    int same = -1;
    void run() override {
        // The library's preparation throws (a picture it cannot hold, an
        // unknown resize): said as the call's error, never past this thread.
        try {
            same = tolvar::vision::same_preparation(projector->mtmd, width, height, seed);
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    napi_value result(napi_env env) override {
        napi_value v;
        napi_create_int32(env, same, &v);
        return v;
    }
};

// samePreparation(projector, width, height, seed) → Promise<1 | 0 | -1>: 1
// when a w x h picture of seeded noise is prepared into the same floats and
// grid by the stoppable preparation as by the library's, 0 when not, -1 when
// the projector keeps the library's own.
napi_value same_preparation(napi_env env, napi_callback_info info) {
    const auto argv = args_of(env, info, 4);
    auto* projector = external_of<Projector>(env, argv[0]);
    int32_t w = 0, h = 0;
    uint32_t seed = 0;
    if (!projector || napi_get_value_int32(env, argv[1], &w) != napi_ok || napi_get_value_int32(env, argv[2], &h) != napi_ok ||
        napi_get_value_uint32(env, argv[3], &seed) != napi_ok || w <= 0 || h <= 0 || w > largest_side || h > largest_side ||
        static_cast<int64_t>(w) * h > 50'000'000) {
        throw_error(env, "samePreparation needs a projector, a width and height within the engine's bounds and a seed");
        return nullptr;
    }
    auto* job = new SamePreparationJob();
    job->projector = projector;
    job->width = w;
    job->height = h;
    job->seed = seed;
    return start(env, job, "tolvar.vision.same_preparation");
}

struct EvalJob : Job {
    Projector* projector = nullptr;
    llama_context* ctx = nullptr;
    std::shared_ptr<Chunks> keep;
    const mtmd_input_chunk* chunk = nullptr;
    llama_pos n_past = 0;
    llama_seq_id seq = 0;
    int32_t n_batch = 512;
    llama_pos new_n_past = 0;
    void run() override {
        if (!keep->acquire()) {
            error = "the picture was released before it was evaluated";
            return;
        }
        const int32_t rc = mtmd_helper_eval_chunk_single(projector->mtmd, ctx, chunk, n_past, seq, n_batch, false, &new_n_past);
        keep->done();
        if (rc != 0) {
            error = "the picture could not be evaluated (decode failed: " + std::to_string(rc) + ")";
        }
    }
    napi_value result(napi_env env) override {
        napi_value v;
        napi_create_int64(env, new_n_past, &v);
        return v;
    }
};

// evalImage(projector, context, chunk, sequenceId, nPast, nBatch) → Promise<newNPast>
napi_value eval_image(napi_env env, napi_callback_info info) {
    const auto argv = args_of(env, info, 6);
    auto* projector = external_of<Projector>(env, argv[0]);
    llama_context* ctx = context_of(env, argv[1]);
    auto* ref = external_of<ChunkRef>(env, argv[2]);
    if (!projector || !ctx || !ref) {
        throw_error(env, "evalImage needs a projector, a loaded context and a picture chunk");
        return nullptr;
    }
    auto* job = new EvalJob();
    job->projector = projector;
    job->ctx = ctx;
    job->keep = ref->chunks;
    job->chunk = ref->chunk;
    int32_t seq = 0, past = 0, batch = 512;
    if (napi_get_value_int32(env, argv[3], &seq) != napi_ok || napi_get_value_int32(env, argv[4], &past) != napi_ok ||
        napi_get_value_int32(env, argv[5], &batch) != napi_ok || seq < 0 || past < 0) {
        delete job;
        throw_error(env, "evalImage needs a sequence id, a position and a batch size");
        return nullptr;
    }
    job->seq = seq;
    job->n_past = past;
    job->n_batch = batch > 0 ? batch : 512;
    return start(env, job, "tolvar.vision.eval");
}

// release(chunk): frees the prepared pictures of the request the chunk
// belongs to; its chunks can no longer be evaluated.
napi_value release_chunks(napi_env env, napi_callback_info info) {
    const auto argv = args_of(env, info, 1);
    auto* ref = external_of<ChunkRef>(env, argv[0]);
    if (!ref) {
        throw_error(env, "release needs a picture chunk");
        return nullptr;
    }
    ref->chunks->release();
    return nullptr;
}

// What the trial asks of a projector, from the engine's own bounds.
struct TrialBounds {
    int64_t pixel_budget = 0;
    int64_t memory_bytes = 0;   // the most a request's pictures may add to the engine
    int64_t context_tokens = 0; // a slot's context; 0 when not known yet
};

// Ends the trial once the pictures take this process more than the bound
// past what it held with the projector loaded: the engine would be ended at
// the same bound, so the verdict is written here, on stdout, as the trial's.
class MemoryWatch {
public:
    MemoryWatch(int64_t bound) : base_(resident_bytes()), bound_(bound), thread_([this] { watch(); }) {}
    ~MemoryWatch() {
        done_ = true;
        thread_.join();
    }
    void reading(std::string what) {
        std::lock_guard<std::mutex> lock(mutex_);
        what_ = std::move(what);
    }

private:
    void watch() {
        while (!done_) {
            if (resident_bytes() - base_ > bound_) {
                std::string why;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    why = "the projector took more than " + std::to_string(bound_ / 1000000) + " MB for " + what_ +
                          ", more than this engine allows the pictures of one request";
                }
                const std::string out = "{\"why\": \"" + why + "\"}";
                (void)!::write(1, out.data(), out.size());
                _exit(0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    const int64_t base_;
    const int64_t bound_;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::string what_ = "a picture";
    std::thread thread_;
};

// Reads one picture as a request does: sliced by the projector, each image
// chunk encoded, its tokens within a slot's context, its numbers finite.
std::string read_trial_picture(Projector& p, const llama_model* model, int w, int h, const TrialBounds& bounds,
                               MemoryWatch& watch) {
    const std::string size = std::to_string(w) + " x " + std::to_string(h);
    watch.reading("a picture of " + size + " pixels");
    const auto rgb = trial_picture(w, h);
    mtmd_bitmap* bitmap = mtmd_bitmap_init(w, h, rgb.data());
    Chunks chunks;
    chunks.list = mtmd_input_chunks_init();
    const std::string text = std::string(mtmd_get_marker(p.mtmd)) + " ?";
    mtmd_input_text input{text.c_str(), text.size(), true, true};
    const mtmd_bitmap* bitmaps[] = {bitmap};
    const int32_t rc = mtmd_tokenize(p.mtmd, chunks.list, &input, bitmaps, 1);
    mtmd_bitmap_free(bitmap);
    if (rc != 0) return "a picture of " + size + " pixels could not be prepared for the projector";
    size_t tokens = 0;
    for (size_t i = 0; i < mtmd_input_chunks_size(chunks.list); i++) {
        const mtmd_input_chunk* chunk = mtmd_input_chunks_get(chunks.list, i);
        if (mtmd_input_chunk_get_type(chunk) == MTMD_INPUT_CHUNK_TYPE_IMAGE) tokens += mtmd_input_chunk_get_n_tokens(chunk);
    }
    if (tokens == 0) return "the projector made nothing of a picture of " + size + " pixels";
    if (bounds.context_tokens > 0 && static_cast<int64_t>(tokens) >= bounds.context_tokens)
        return "the projector turns a picture of " + size + " pixels into " + std::to_string(tokens) +
               " tokens, more than the model's context of " + std::to_string(bounds.context_tokens);
    const int n_embd = llama_model_n_embd_inp(model);
    for (size_t i = 0; i < mtmd_input_chunks_size(chunks.list); i++) {
        const mtmd_input_chunk* chunk = mtmd_input_chunks_get(chunks.list, i);
        if (mtmd_input_chunk_get_type(chunk) != MTMD_INPUT_CHUNK_TYPE_IMAGE) continue;
        if (mtmd_encode_chunk(p.mtmd, chunk) != 0) return "the projector could not encode a picture of " + size + " pixels";
        const float* embd = mtmd_get_output_embd(p.mtmd);
        const size_t n = mtmd_input_chunk_get_n_tokens(chunk) * static_cast<size_t>(n_embd);
        for (size_t k = 0; k < n; k++)
            if (!std::isfinite(embd[k]))
                return "the projector turns a picture of " + size + " pixels into numbers that are not finite";
    }
    return "";
}

// Loads the projector against the model's vocabulary and hyperparameters (no
// weights) and reads the pictures a request brings with it: a small one, one
// above the projector's picture size, which is cut into slices, and a wide
// one, which picks another size of its grid; all under the memory bound the
// engine keeps for a request. What the engine does with a
// projector, short of decoding into a context. Returns why it failed, or an
// empty string.
std::string try_projector(const std::string& backends, const std::string& model_path, const std::string& mmproj,
                          int threads, const TrialBounds& bounds) {
    // A projector that ends this process leaves no core file behind.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (auto problem = grid_problem(mmproj, bounds.pixel_budget); !problem.empty()) return "the projector is refused: " + problem;
    ggml_backend_load_all_from_path(backends.c_str());
    llama_log_set(
        [](ggml_log_level level, const char* text, void*) {
            if (level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
        },
        nullptr);
    auto model_params = llama_model_default_params();
    model_params.vocab_only = true;
    model_params.n_gpu_layers = 0;
    std::unique_ptr<llama_model, decltype(&llama_model_free)> model(
        llama_model_load_from_file(model_path.c_str(), model_params), llama_model_free);
    if (!model) return "the model's header could not be read";
    auto params = mtmd_context_params_default();
    params.use_gpu = false;
    params.n_threads = threads;
    params.print_timings = false;
    params.warmup = true;
    const std::string marker = "<__tolvar_trial__>";
    params.media_marker = marker.c_str();
    Projector p;
    p.mtmd = mtmd_init_from_file(mmproj.c_str(), model.get(), params);
    if (!p.mtmd) return "the file is not a projector this engine can load";
    if (!mtmd_support_vision(p.mtmd)) return "the projector reads no pictures";
    const int64_t side = projector_sizes(mmproj).side;
    // Pictures above the picture size: past it by half, and four times as
    // wide as tall; each within the pixel budget. Every size of the grid was
    // checked above, so one of each shape is enough.
    const int64_t s = std::clamp<int64_t>(side, 16, largest_side / 4);
    const int64_t above = s + s / 2 + 1;
    std::vector<std::pair<int, int>> sizes{{16, 16}};
    if (above * above <= bounds.pixel_budget) sizes.emplace_back(above, above);
    if (4 * s * s <= bounds.pixel_budget) sizes.emplace_back(4 * s, s);
    MemoryWatch watch(bounds.memory_bytes);
    for (const auto& [w, h] : sizes)
        if (auto why = read_trial_picture(p, model.get(), w, h, bounds, watch); !why.empty()) return why;
    return "";
}

// trial(backendsDir, modelPath, mmprojPath, threads, pixelBudget, memoryBytes,
// contextTokens) → "" when the projector loaded and read its pictures, else
// why not.
napi_value trial(napi_env env, napi_callback_info info) {
    const auto argv = args_of(env, info, 7);
    int32_t threads = 1;
    napi_get_value_int32(env, argv[3], &threads);
    TrialBounds bounds;
    napi_get_value_int64(env, argv[4], &bounds.pixel_budget);
    napi_get_value_int64(env, argv[5], &bounds.memory_bytes);
    napi_get_value_int64(env, argv[6], &bounds.context_tokens);
    const auto why = try_projector(string_arg(env, argv[0]), string_arg(env, argv[1]), string_arg(env, argv[2]),
                                   threads > 0 ? threads : 1, bounds);
    napi_value v;
    napi_create_string_utf8(env, why.c_str(), why.size(), &v);
    return v;
}

napi_value init(napi_env env, napi_value exports) {
    mtmd_helper_log_set(log_line, nullptr);
    const napi_property_descriptor props[] = {
        {"open", nullptr, open, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"tokenize", nullptr, tokenize, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"evalImage", nullptr, eval_image, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"pictureBound", nullptr, picture_bound, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"trial", nullptr, trial, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"release", nullptr, release_chunks, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"picturePositions", nullptr, picture_positions, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"samePreparation", nullptr, same_preparation, nullptr, nullptr, nullptr, napi_default, nullptr},
    };
    napi_define_properties(env, exports, sizeof(props) / sizeof(props[0]), props);
    return exports;
}

}  // namespace

NAPI_MODULE(NODE_GYP_MODULE_NAME, init)
