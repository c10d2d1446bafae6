/*
 * Keeps embedding vectors for memories and document passages up to date and reports how far that
 * has come. A background thread runs passes that read pending rows, leave out those the model
 * refused before, and embed and store the rest one at a time. The work mutex covers each item, so
 * remove() can step in between items and delete the model along with its vectors. The start-up
 * check drops unusable vectors and raises a notice, which status() shows while the rebuilding
 * lasts and then clears.
 */
#include "models/memory_search.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "app_log.h"
#include <fmt/format.h>

#include "memory/document_search.h"
#include "memory/embedding_refusals.h"
#include "memory/records.h"
#include "memory/vectors.h"
#include "models/catalogue.h"
#include "models/fit.h"
#include "models/service/service.h"
#include "thread_name.h"

namespace tolvar::models::memory_search {

namespace {

namespace fs = std::filesystem;

// Each kind has two openings: the "problem" text is kept for status(), the "reason" text goes into
// the returned error. The failure is appended directly, so the trailing spaces matter.
constexpr std::string_view memories_problem = "Memories could not be prepared for search by meaning. ";
constexpr std::string_view memories_reason = "memories could not be prepared for search by meaning: ";
constexpr std::string_view documents_problem = "Documents could not be prepared for search by meaning. ";
constexpr std::string_view documents_reason = "documents could not be prepared for search by meaning: ";

// The failure in the app's words: an engine's answer is named by its
// status alone, as its body is the engine's own text.
std::string failure_text(const providers::ProviderError& error) {
    using PE = providers::ProviderError;
    if (error.is<PE::Http>()) return fmt::format("the embedding engine answered HTTP {}", error.as<PE::Http>().status);
    return error.message();
}

// Only an unavailable engine counts as not started; any other failure counts as stopped.
PassProblem kind_of(const providers::ProviderError& error) {
    using PE = providers::ProviderError;
    return error.is<PE::Unavailable>() ? PassProblem::notStarted : PassProblem::stopped;
}

// One kind's pending rows sorted against its kept refusals: the items to
// send, in order, at most `limit`, and the refusals that no longer stand (a
// changed text, or when `all` the rows were every pending one, an item no
// longer among them).
template <class Id>
struct Sorted {
    std::vector<std::pair<Id, std::string>> send;
    std::vector<Id> gone;
};

// With limit 2, rows a, b, c and an unchanged refusal for a, the result sends b and c and drops
// nothing. If a's text has changed, a and b are sent and a's refusal is listed as gone.
template <class Id, class Standing>
Sorted<Id> unrefused(std::vector<std::pair<Id, std::string>> rows, const std::map<Id, std::string>& refused,
                     const Standing& standing, std::size_t limit, bool all) {
    Sorted<Id> out;
    // Absence proves something only when the rows are complete. In a batch that was cut off, a
    // refused item may just lie beyond the end, and dropping its refusal would send it to the
    // engine again.
    if (all) {
        std::set<Id> pending;
        for (const auto& row : rows) pending.insert(row.first);
        for (const auto& [id, digest] : refused)
            if (!pending.contains(id)) out.gone.push_back(id);
    }
    for (auto& row : rows) {
        // Tested before the refusal, so rows after the last one sent are left for a later pass,
        // with their refusals untouched.
        if (out.send.size() == limit) break;
        if (auto it = refused.find(row.first); it != refused.end()) {
            // A refusal whose text is known unchanged is read past unhashed.
            if (standing.contains(row.first) || it->second == memory::sha256_hex(row.second)) continue;
            // The text differs from the one refused, so the item gets a new try in this same pass.
            // It can't already be in the list, as the loop above adds only ids that are not among
            // the rows.
            out.gone.push_back(row.first);
        }
        out.send.push_back(std::move(row));
    }
    return out;
}

}  // namespace

std::optional<std::string_view> word(PassProblem problem) {
    switch (problem) {
        case PassProblem::none: return std::nullopt;
        case PassProblem::notStarted: return "notStarted";
        case PassProblem::stopped: return "stopped";
    }
    return std::nullopt;
}

json::Value to_json(const StatusView& v) {
    json::Value out = json::Value::object();
    out["id"] = v.id;
    out["name"] = v.name;
    out["sizeBytes"] = v.size_bytes;
    out["licence"] = v.licence;
    out["quant"] = v.quant;
    out["summary"] = v.summary;
    out["fit"] = v.fit;
    out["installed"] = v.installed;
    out["indexed"] = v.indexed;
    out["total"] = v.total;
    // Both problem members are written as null when there is nothing to tell, so the keys are
    // present in every answer.
    out["problem"] = json::or_null(v.problem);
    const auto kind = word(v.problem_kind);
    out["problemKind"] = kind ? json::Value(std::string(*kind)) : json::Value(nullptr);
    out["tooLong"] = v.too_long;
    out["state"] = v.state;
    out["repaired"] = v.repaired;
    return out;
}

MemorySearchService::MemorySearchService(std::shared_ptr<engine::EmbeddingEngine> embedding, const fs::path& data_dir,
                                         db::SharedChatDb db, HardwareSource hardware, Waits waits)
    : embedding_(std::move(embedding)),
      registry_(data_dir),
      db_(std::move(db)),
      hardware_(std::move(hardware)),
      waits_(waits) {}

bool MemorySearchService::model_installed() const { return embedding_ && embedding_->installed(); }

std::optional<std::string> MemorySearchService::problem() {
    std::lock_guard lock(problem_mutex_);
    return problem_;
}

void MemorySearchService::set_problem(std::optional<std::string> text, PassProblem kind) {
    std::lock_guard lock(problem_mutex_);
    problem_ = std::move(text);
    problem_kind_ = kind;
}

// The repair notice outlives a successful pass, since rebuilding may take several; status()
// removes it when nothing is left to rebuild. The kind is reset either way.
void MemorySearchService::clear_problem_unless_notice() {
    std::lock_guard lock(problem_mutex_);
    if (problem_ != repair_notice) problem_.reset();
    problem_kind_ = PassProblem::none;
}

// Sleeps in slices so that a stop is noticed within about one step: 250 ms with a step of 100
// sleeps 100, 100 and 50. Returns true when stopped. The step must be above zero, or the time left
// would never shrink.
bool MemorySearchService::wait(std::chrono::milliseconds time, const std::atomic<bool>& stop) const {
    auto left = time;
    while (left.count() > 0) {
        if (stop.load(std::memory_order_relaxed)) return true;
        const auto step = std::min(left, waits_.step);
        std::this_thread::sleep_for(step);
        left -= step;
    }
    return stop.load(std::memory_order_relaxed);
}

std::thread MemorySearchService::spawn_indexer() {
    // Each thread gets a flag of its own, so starting a new indexer does not clear a stop already
    // given to an earlier one. request_shutdown() reaches the flag stored last.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(stop_mutex_);
        stop_ = stop;
    }
    {
        // Counted before the thread exists; otherwise indexer_ended_within() could see zero
        // between the spawn and the thread's first step.
        std::lock_guard lock(running_mutex_);
        ++running_;
    }
    try {
        // The captured pointer keeps the service alive until the thread is done, which requires
        // the service itself to be owned by a shared_ptr.
        return std::thread([self = shared_from_this(), stop] {
            thread_name::set_current(thread_name);
            self->run(stop);
            std::lock_guard lock(self->running_mutex_);
            --self->running_;
            self->running_changed_.notify_all();
        });
    } catch (const std::system_error&) {
        // No thread was started, so nobody else would take the count back and every later wait for
        // the end would run into its limit.
        std::lock_guard lock(running_mutex_);
        --running_;
        throw;
    }
}

// True at once when no indexer runs, false when the limit passes first. It only waits;
// request_shutdown() has to come before it.
bool MemorySearchService::indexer_ended_within(std::chrono::milliseconds limit) {
    std::unique_lock lock(running_mutex_);
    return running_changed_.wait_for(lock, limit, [this] { return running_ == 0; });
}

void MemorySearchService::run(std::shared_ptr<std::atomic<bool>> stop) {
    if (wait(waits_.first, *stop)) return;
    while (!stop->load(std::memory_order_relaxed)) {
        if (model_installed())
            (void)index_pending_while(pass_limit, [&stop] { return stop->load(std::memory_order_relaxed); });
        if (wait(waits_.between, *stop)) return;
    }
}

void MemorySearchService::request_shutdown() {
    // The lock guards the pointer, which spawn_indexer() may be replacing; the flag itself is
    // atomic.
    std::lock_guard lock(stop_mutex_);
    stop_->store(true, std::memory_order_relaxed);
}

void MemorySearchService::reset() {
    set_problem(std::nullopt);
    repaired_.store(false, std::memory_order_relaxed);
}

// Takes up to `limit` items of each kind, memories first, and returns how many vectors were
// stored. Refused items are not counted.
Result<std::uint32_t> MemorySearchService::index_pending_while(std::size_t limit,
                                                               const std::function<bool()>& should_stop) {
    if (limit == 0 || !embedding_) return 0u;
    const std::string model = embedding_->model_id();
    // Refused items are read past, so as many more rows as are kept refused.
    auto [memories, passages] = TRY(db_->with_conn(
        [&](db::Connection& conn)
            -> Result<std::pair<std::vector<std::pair<std::string, std::string>>,
                                std::vector<std::pair<std::int64_t, std::string>>>> {
            const auto refused = TRY(memory::embedding_refusals::held(conn, model));
            // With a limit of 10 and 4 refused memories, 14 rows are asked for: even if 4 are
            // skipped, 10 remain to send. Without the extra rows, refused items at the front could
            // fill every batch and block those behind them.
            auto memory_rows = TRY(memory::vectors::pending(conn, model, limit + refused.memories.size()));
            auto passage_rows =
                TRY(memory::document_search::pending_passage_vectors(conn, model, limit + refused.passages.size()));
            // Fewer rows than asked for means the query ran out. An exactly full batch may have
            // been cut off, so it does not count as complete.
            const bool all_memories = memory_rows.size() < limit + refused.memories.size();
            const bool all_passages = passage_rows.size() < limit + refused.passages.size();
            auto memories =
                unrefused(std::move(memory_rows), refused.memories, refused.standing_memories, limit, all_memories);
            auto passages =
                unrefused(std::move(passage_rows), refused.passages, refused.standing_passages, limit, all_passages);
            TRY(memory::embedding_refusals::drop_memories(conn, model, memories.gone));
            TRY(memory::embedding_refusals::drop_passages(conn, model, passages.gone));
            return std::pair{std::move(memories.send), std::move(passages.send)};
        }));
    // Nothing is left to do, so an earlier failure no longer applies.
    if (memories.empty() && passages.empty()) {
        clear_problem_unless_notice();
        return 0u;
    }

    std::uint32_t count = 0;
    // One item under the work mutex: embed and store, unless the model went.
    // Answers whether the pass goes on; a failure outside the item ends it
    // as its value, while an item refused for its own text is kept as
    // refused and the pass goes on.
    auto item = [&](const std::string& text, std::string_view problem_text, std::string_view reason_text,
                    const std::function<Result<>(db::Connection&)>& refuse,
                    const std::function<Result<>(db::Connection&, const std::vector<float>&)>& keep)
        -> std::optional<Result<std::uint32_t>> {
        // Looked at before taking the mutex, so that a pass does not compete with a waiting
        // remove(). Ending this way is a success with the count so far.
        if (should_stop() || removing_.load()) return Result<std::uint32_t>(count);
        std::lock_guard work(work_mutex_);
        // Checked again, because a removal may have begun or finished while this thread waited for
        // the mutex. Holding it from here through the store keeps a vector from being written
        // after remove() has deleted them.
        if (removing_.load() || !model_installed()) return Result<std::uint32_t>(count);
        auto vector = embedding_->document_vector(text);
        // Must come before the general failure below: this refusal concerns one text only, and
        // keeping it stops later passes from sending the same text again.
        if (!vector && engine::refused_for_content(vector.error())) {
            auto kept = db_->with_conn(refuse);
            if (!kept) return Result<std::uint32_t>(std::unexpected(std::move(kept).error()));
            return std::nullopt;
        }
        if (!vector) {
            const std::string failure = failure_text(vector.error());
            set_problem(std::string(problem_text) + failure, kind_of(vector.error()));
            // After some progress the pass reports its count as a success, and the failure shows
            // only through status(). With nothing stored, the caller gets the error itself.
            if (count > 0) return Result<std::uint32_t>(count);
            return Result<std::uint32_t>(
                std::unexpected(CoreError(errors::EngineFailure{std::string(reason_text) + failure})));
        }
        auto stored = db_->with_conn([&](db::Connection& conn) { return keep(conn, *vector); });
        // Unlike an engine failure, a database error is returned even after earlier items were
        // stored, and it sets no problem text.
        if (!stored) return Result<std::uint32_t>(std::unexpected(std::move(stored).error()));
        ++count;
        return std::nullopt;
    };

    for (const auto& [version, content] : memories) {
        auto ended = item(
            content, memories_problem, memories_reason,
            [&](db::Connection& conn) {
                return memory::embedding_refusals::keep_memory(conn, version, model, content);
            },
            [&](db::Connection& conn, const std::vector<float>& v) {
                return memory::vectors::store(conn, version, model, v);
            });
        if (ended) return std::move(*ended);
    }
    for (const auto& [passage, text] : passages) {
        auto ended = item(
            text, documents_problem, documents_reason,
            [&](db::Connection& conn) {
                return memory::embedding_refusals::keep_passage(conn, passage, model, text);
            },
            [&](db::Connection& conn, const std::vector<float>& v) {
                return memory::document_search::store_passage_vector(conn, passage, model, v);
            });
        if (ended) return std::move(*ended);
    }
    // Reached only when every item was stored or kept as refused. A pass that was stopped early
    // leaves the last problem standing.
    clear_problem_unless_notice();
    return count;
}

// Refusals go along with the vectors, so a model installed again is asked about every text afresh.
Result<> drop_model_answers(db::Connection& conn, std::string_view id) {
    TRY(conn.execute("DELETE FROM memory_vector WHERE model_id = ?1", id));
    TRY(conn.execute("DELETE FROM document_passage_vector WHERE model_id = ?1", id));
    return memory::embedding_refusals::drop_model(conn, id);
}

// Works without an engine too, falling back on the fixed model id. Passage vectors of any length
// other than the expected one are deleted.
Result<CheckOutcome> MemorySearchService::start_up_check() {
    const std::string model = embedding_ ? embedding_->model_id() : std::string(model_id);
    auto outcome = TRY(db_->with_conn([&](db::Connection& conn) -> Result<CheckOutcome> {
        auto repair = TRY(memory::vectors::check_and_repair(conn, model));
        auto passages = TRY(conn.execute(
            "DELETE FROM document_passage_vector WHERE model_id = ?1 AND length(vector) <> ?2", model,
            stored_vector_bytes));
        return CheckOutcome{repair.dropped + static_cast<std::uint64_t>(passages), repair.created};
    }));
    if (outcome.removed > 0 || outcome.created) {
        // The flag and the notice belong together: status() shows the notice only while the flag
        // is up and items are waiting.
        repaired_.store(true, std::memory_order_relaxed);
        set_problem(std::string(repair_notice));
    }
    return outcome;
}

Result<> MemorySearchService::remove() {
    // Announced first, so a running pass yields the mutex at its next item
    // instead of keeping it for the rest of its batch.
    ++removing_;
    // Lowers the count on every way out, errors included. As a counter, it holds indexing off
    // until the last of several overlapping removals is done. Being declared before the lock, it
    // runs after the mutex is released.
    struct Done {
        std::atomic<std::uint32_t>& count;
        ~Done() { --count; }
    } done{removing_};
    std::lock_guard work(work_mutex_);
    // The engine is stopped before its model is removed, and the removal goes ahead whatever the
    // stop answers.
    if (embedding_) (void)embedding_->supervisor->stop();
    // On failure the vectors stay, since the model may still be there to use them.
    if (auto removed = registry_.remove(model_id); !removed) {
        const std::string text = removed.error().message();
        set_problem(text);
        return std::unexpected(CoreError(errors::ModelOperation{text}));
    }
    return db_->with_conn([](db::Connection& conn) { return drop_model_answers(conn, model_id); });
}

Result<StatusView> MemorySearchService::status() {
    const ModelRow* row = catalogue::find(model_id);
    if (!row)
        return std::unexpected(CoreError::storage("catalogue: no memory search row " + std::string(model_id)));
    StatusView view;
    view.id = row->id;
    view.name = row->name;
    view.size_bytes = row->size_bytes;
    view.licence = row->licence;
    view.quant = row->quant;
    view.summary = row->note;
    view.installed = registry_.model_path(model_id).has_value();

    std::uint32_t refused = 0;
    auto counts = TRY(db_->with_conn([&](db::Connection& conn) -> Result<std::pair<std::uint64_t, std::uint64_t>> {
        auto memories = TRY(memory::vectors::counts(conn, model_id));
        auto passages = TRY(memory::document_search::passage_vector_counts(conn, model_id));
        refused = TRY(memory::embedding_refusals::count(conn, model_id));
        return std::pair<std::uint64_t, std::uint64_t>{std::uint64_t(memories.stored) + passages.stored,
                                                       std::uint64_t(memories.live) + passages.live};
    }));
    // Adds memories and passages in 64 bits and caps the sum, so a huge count can't wrap to a
    // small one.
    view.indexed = static_cast<std::uint32_t>(std::min<std::uint64_t>(counts.first, UINT32_MAX));
    view.total = static_cast<std::uint32_t>(std::min<std::uint64_t>(counts.second, UINT32_MAX));

    // A refused item waits for no pass: what is left for passes is the rest.
    view.too_long = refused;
    // With a total of 10, 7 indexed and 3 too long, nothing is waiting and the state can reach
    // "ready". Counting only the indexed ones would leave it at "preparing" for good.
    const bool waiting = std::uint64_t(view.indexed) + view.too_long < view.total;
    const bool rebuilding = waiting && repaired_.load(std::memory_order_relaxed);
    // Once nothing waits, the repair is over. Items added later then show as ordinary preparing,
    // not as a rebuild.
    if (!rebuilding) repaired_.store(false, std::memory_order_relaxed);
    const auto problem = this->problem();
    {
        std::lock_guard lock(problem_mutex_);
        view.problem_kind = problem_kind_;
    }
    // The repair notice counts only while rebuilding; any other problem is shown as long as it is
    // set. A model that isn't installed outranks both.
    if (problem && (rebuilding || *problem != repair_notice)) {
        if (!view.installed) view.state = "notInstalled";
        else if (problem->find("No such file") != std::string::npos) view.state = "missing";
        else if (rebuilding) view.state = "preparing";
        else view.state = "failed";
        view.problem = problem;
    } else {
        if (problem) {
            std::lock_guard lock(problem_mutex_);
            // Compared again under the lock, because a pass may have put a real failure in its
            // place since the copy was taken.
            if (problem_ == repair_notice) problem_.reset();
        }
        // Matters only when no items are waiting, as "preparing" is tested first.
        const bool starting = embedding_ && embedding_->supervisor->state().is<engine::EngineState::Starting>();
        if (!view.installed) view.state = "notInstalled";
        else if (waiting) view.state = "preparing";
        else if (starting) view.state = "starting";
        else view.state = "ready";
    }

    // The engine host's kept hardware: a fresh probe runs system programs for seconds.
    const auto hardware = hardware_ ? hardware_() : std::nullopt;
    if (!hardware) {
        // With no hardware known, the middle course is reported instead of failing the whole
        // status.
        view.fit = "tight";
    } else {
        view.fit = std::string(fit::word(view_fit(hardware, fit::FitModel::from_row(*row), row->ctx_train).verdict));
    }
    view.repaired = rebuilding;
    return view;
}

}  // namespace tolvar::models::memory_search
