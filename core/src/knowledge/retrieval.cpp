#include "knowledge/retrieval.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "knowledge/model_choice.h"
#include "knowledge/static_model.h"
#include "memory/embedding_refusals.h"
#include "memory/vectors.h"
#include "privacy/chars.h"
#include "utf8.h"

namespace tolvar::knowledge {

namespace {

constexpr double min_meaning = 0.25;

// Summed in single precision, reading the stored bytes as they lie.
double dot(const db::Blob& a, const db::Blob& b) {
    if (a.size() != b.size() || a.empty() || a.size() % 4 != 0) return 0;
    float sum = 0;
    for (std::size_t at = 0; at < a.size(); at += 4) {
        float x, y;
        std::memcpy(&x, a.data() + at, 4);
        std::memcpy(&y, b.data() + at, 4);
        sum += x * y;
    }
    return sum;
}

// NaN orders last, so the order stays strict.
double sortable(double score) { return std::isnan(score) ? -INFINITY : score; }

}  // namespace

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    std::size_t at = 0;
    while (at < text.size()) {
        const char32_t c = utf8::next_lossy(text, at);
        if (privacy::is_alnum(c)) {
            utf8::append(current, c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c);
        } else if (!current.empty()) {
            out.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

double word_overlap(std::string_view question, std::string_view text) {
    const auto asked = words(question);
    if (asked.empty()) return 0;
    const auto found = words(text);
    const std::set<std::string, std::less<>> present(found.begin(), found.end());
    std::size_t hits = 0;
    for (const auto& word : asked)
        if (present.contains(word)) ++hits;
    return static_cast<double>(hits) / static_cast<double>(asked.size());
}

QuestionVector question_vector(std::string_view active_model, bool active_has_passages, std::string_view question,
                               engine::Embed* engine) {
    if (!active_has_passages || active_model != kLargerModelId)
        return {std::string(active_has_passages ? active_model : kFastModelId), fast_embed(question)};
    QuestionVector out{std::string(kLargerModelId), std::nullopt};
    if (engine && engine->model_id() == kLargerModelId)
        if (auto vector = engine->query_vector(question); vector && !vector->empty())
            out.vector = memory::vectors::encode(*vector);
    return out;
}

Result<QuestionVector> question_vector(db::ChatDb& db, std::string_view question, engine::Embed* engine) {
    std::string active;
    std::int64_t count = 0;
    TRY(db.with_conn([&](db::Connection& conn) -> Result<> {
        active = TRY(active_model_id(conn));
        count = TRY(conn.query_value<std::int64_t>("SELECT count(*) FROM knowledge_passage WHERE model_id = ?1", active))
                    .value_or(0);
        return {};
    }));
    return question_vector(active, count > 0, question, engine);
}

Result<std::vector<PassageHit>> score_passages(db::Connection& conn, std::string_view question,
                                               const QuestionVector& vector) {
    std::vector<PassageHit> hits;
    TRY(conn.for_each(fmt::format("SELECT id, file_id, text, vector, context_prefix, model_id FROM knowledge_passage p "
                                  "WHERE NOT {} ORDER BY rowid",
                                  memory::embedding_refusals::knowledge_refused),
                      [&](const db::Statement& s) {
                          PassageHit hit{s.text(0), s.text(1), s.text(2), 0, 0};
                          if (vector.vector && s.text_view(5) == vector.model_id) hit.vector_score = dot(*vector.vector, s.blob(3));
                          const auto prefix = s.optional_text(4);
                          hit.score = hit.vector_score + word_overlap(question, prefix ? *prefix : hit.text);
                          hits.push_back(std::move(hit));
                      }));
    std::stable_sort(hits.begin(), hits.end(),
                     [](const PassageHit& a, const PassageHit& b) { return sortable(a.score) > sortable(b.score); });
    return hits;
}

std::vector<PassageHit> rerank_passages(std::string_view question, std::vector<PassageHit> hits, engine::Rerank* reranker) {
    std::optional<std::vector<float>> scores;
    if (reranker && reranker->installed()) {
        std::vector<std::string> texts;
        texts.reserve(hits.size());
        for (const auto& hit : hits) texts.push_back(hit.text);
        scores = reranker->scores(question, texts);
    }
    if (scores) {
        for (std::size_t i = 0; i < hits.size() && i < scores->size(); ++i) {
            hits[i].score = (*scores)[i];
            hits[i].refused = (*scores)[i] == -std::numeric_limits<float>::infinity();
        }
    } else {
        for (auto& hit : hits) hit.score = 0.5 * hit.score + 0.5 * word_overlap(question, hit.text);
    }
    if (hits.size() >= 2)
        std::sort(hits.begin(), hits.end(), [](const PassageHit& a, const PassageHit& b) {
            const double x = sortable(a.score), y = sortable(b.score);
            if (x != y) return x > y;
            return a.id < b.id;
        });
    return hits;
}

Result<std::vector<PassageHit>> retrieve_folder(db::ChatDb& db, std::string_view question, std::size_t k,
                                                engine::Rerank* reranker, engine::Embed* engine) {
    const auto vector = TRY(question_vector(db, question, engine));
    auto hits = TRY(db.with_conn([&](db::Connection& conn) { return score_passages(conn, question, vector); }));
    if (reranker) hits = rerank_passages(question, std::move(hits), reranker);
    const auto refused = std::ranges::stable_partition(hits, [](const PassageHit& hit) { return !hit.refused; });
    if (!refused.empty()) {
        const std::string model = reranker->model_id();
        TRY(db.with_conn_mut([&](db::Connection& conn) -> Result<> {
            for (const auto& hit : refused)
                TRY(memory::embedding_refusals::keep_knowledge(conn, hit.id, model, hit.text));
            return {};
        }));
        hits.erase(refused.begin(), refused.end());
    }
    if (hits.size() > k) hits.resize(k);
    return hits;
}

Result<std::vector<std::string>> block_lines(db::Connection& conn, std::string_view question,
                                             const std::vector<PassageHit>& hits) {
    std::vector<std::string> lines;
    for (const auto& hit : hits) {
        if (!(word_overlap(question, hit.text) > 0 || hit.vector_score >= min_meaning)) continue;
        auto path = TRY(conn.query_value<std::string>("SELECT rel_path FROM knowledge_file WHERE id = ?1", hit.file_id));
        std::string text = hit.text;
        std::replace(text.begin(), text.end(), '\n', ' ');
        lines.push_back(fmt::format("[{}] {}\n", path.value_or(""), text));
    }
    return lines;
}

std::optional<std::string> fit_block(const std::vector<std::string>& lines, std::uint64_t budget) {
    std::string block;
    std::uint64_t chars = 0;
    for (const auto& line : lines) {
        const auto n = utf8::char_count(line);
        if (chars + n > budget) break;
        block += line;
        chars += n;
    }
    if (block.empty()) return std::nullopt;
    return block;
}

Result<std::vector<std::string>> context_lines(db::ChatDb& db, std::string_view question, std::size_t k,
                                               engine::Rerank* reranker, engine::Embed* engine) {
    const auto any = TRY(db.with_conn(
        [](db::Connection& conn) -> Result<std::int64_t> {
            return TRY(conn.query_value<std::int64_t>("SELECT count(*) FROM knowledge_passage")).value_or(0);
        }));
    if (any == 0) return std::vector<std::string>{};
    const auto hits = TRY(retrieve_folder(db, question, k, reranker, engine));
    return db.with_conn([&](db::Connection& conn) { return block_lines(conn, question, hits); });
}

Result<std::optional<std::string>> context_block(db::ChatDb& db, std::string_view question, std::size_t k,
                                                 std::uint64_t budget, engine::Rerank* reranker, engine::Embed* engine) {
    return fit_block(TRY(context_lines(db, question, k, reranker, engine)), budget);
}

}  // namespace tolvar::knowledge
