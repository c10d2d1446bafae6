#include "db/fts_snippet.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/fts_tokens.h"

namespace tolvar::db::fts_snippet {

namespace {

// A tokenizer callback's way of saying "seen enough"; never reaches SQL.
constexpr int stop_tokenizing = SQLITE_DONE;

struct Instance {
    int phrase = 0;
    int offset = 0;
    int size = 1;
};

// The instances whose offsets lie in [start, start + tokens), found with two
// pointers: starts only ever grow, so each instance enters and leaves once.
class Window {
public:
    Window(const std::vector<Instance>& instances, int phrases, int tokens)
        : inst_(instances), seen_(static_cast<std::size_t>(std::max(phrases, 0)), 0), tokens_(tokens) {}

    struct Score {
        int score = 0;
        int first = -1;
        int last = 0;
    };

    Score at(int start) {
        const std::int64_t end = std::int64_t{start} + tokens_;
        while (hi_ < inst_.size() && inst_[hi_].offset < end) add(inst_[hi_++]);
        while (lo_ < hi_ && inst_[lo_].offset < start) remove(inst_[lo_++]);
        Score s;
        if (lo_ == hi_) return s;
        s.score = 1000 * distinct_ + (count_ - distinct_);
        s.first = inst_[lo_].offset;
        s.last = inst_[hi_ - 1].offset + inst_[hi_ - 1].size;
        return s;
    }

private:
    void add(const Instance& i) {
        if (i.phrase < 0 || static_cast<std::size_t>(i.phrase) >= seen_.size()) return;
        if (seen_[i.phrase]++ == 0) ++distinct_;
        ++count_;
    }
    void remove(const Instance& i) {
        if (i.phrase < 0 || static_cast<std::size_t>(i.phrase) >= seen_.size()) return;
        if (--seen_[i.phrase] == 0) --distinct_;
        --count_;
    }

    const std::vector<Instance>& inst_;
    std::vector<int> seen_;
    int tokens_;
    std::size_t lo_ = 0, hi_ = 0;
    int distinct_ = 0, count_ = 0;
};

// Token positions that begin a sentence (0, and any token after a "." or
// ":" and white space), up to the last position anyone asks about.
struct SentenceFinder {
    const char* doc = nullptr;
    int last_needed = 0;
    int pos = 0;
    std::vector<int> firsts;

    static int token(void* context, int flags, const char*, int, int start, int) {
        auto* f = static_cast<SentenceFinder*>(context);
        if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
        if (f->pos > f->last_needed) return stop_tokenizing;
        if (f->pos == 0) {
            f->firsts.push_back(0);
        } else {
            int i = start - 1;
            char c = 0;
            for (; i >= 0; --i) {
                c = f->doc[i];
                if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            }
            if (i != start - 1 && (c == '.' || c == ':')) f->firsts.push_back(f->pos);
        }
        ++f->pos;
        return SQLITE_OK;
    }
};

// Coalesced instances: overlapping phrase matches read as one marked run.
struct Runs {
    const std::vector<Instance>* inst = nullptr;
    std::size_t next_index = 0;
    int start = -1, end = -1;

    void next() {
        start = end = -1;
        while (next_index < inst->size()) {
            const Instance& i = (*inst)[next_index];
            const int last = i.offset - 1 + i.size;
            if (start < 0) {
                start = i.offset;
                end = last;
            } else if (i.offset <= end) {
                end = std::max(end, last);
            } else {
                break;
            }
            ++next_index;
        }
    }
};

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The byte length of at most n characters from the start of text.
std::size_t head_bytes(std::string_view text, std::size_t n) {
    std::size_t at = 0, chars = 0;
    while (at < text.size() && chars < n) {
        ++at;
        while (at < text.size() && continuation(static_cast<unsigned char>(text[at]))) ++at;
        ++chars;
    }
    return at;
}

std::size_t tail_start(std::string_view text, std::size_t n) {
    std::size_t at = text.size(), chars = 0;
    while (at > 0 && chars < n) {
        --at;
        while (at > 0 && continuation(static_cast<unsigned char>(text[at]))) --at;
        ++chars;
    }
    return at;
}

struct Highlight {
    std::string_view text;
    std::string_view open, close, ellipsis;
    Runs runs;
    int range_start = 0, range_end = -1;
    int pos = 0;
    int off = 0;
    std::string out;

    void append_text(int from, int to) {
        if (to <= from) return;
        std::string_view piece = text.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));
        const std::size_t half = max_stretch_chars / 2;
        const std::size_t head = head_bytes(piece, max_stretch_chars + 1);
        if (head == piece.size()) {
            out.append(piece);
            return;
        }
        out.append(piece.substr(0, head_bytes(piece, half)));
        out.append(ellipsis);
        out.append(piece.substr(tail_start(piece, half)));
    }

    static int token(void* context, int flags, const char*, int, int start, int end) {
        auto* h = static_cast<Highlight*>(context);
        if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
        const int p = h->pos++;
        if (p > h->range_end) return stop_tokenizing;
        if (p < h->range_start) return SQLITE_OK;
        if (h->range_start && p == h->range_start) h->off = start;
        if (p == h->runs.start) {
            h->append_text(h->off, start);
            h->out.append(h->open);
            h->off = start;
        }
        if (p == h->runs.end) {
            if (h->runs.start < h->range_start) h->out.append(h->open);
            h->append_text(h->off, end);
            h->out.append(h->close);
            h->off = end;
            h->runs.next();
        }
        if (p == h->range_end) {
            h->append_text(h->off, end);
            h->off = end;
            if (p >= h->runs.start && p < h->runs.end) h->out.append(h->close);
        }
        return SQLITE_OK;
    }
};

std::string_view text_arg(sqlite3_value* v) {
    auto p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v))) : std::string_view();
}

int tokenize(const Fts5ExtensionApi* api, Fts5Context* fts, std::string_view text, void* context,
             int (*callback)(void*, int, const char*, int, int, int)) {
    int rc = api->xTokenize(fts, text.data(), static_cast<int>(text.size()), context, callback);
    return rc == stop_tokenizing ? SQLITE_OK : rc;
}

void bounded_snippet(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                     sqlite3_value** argv) {
    if (argc != 5) {
        sqlite3_result_error(ctx, "wrong number of arguments to function bounded_snippet()", -1);
        return;
    }
    const int column = sqlite3_value_int(argv[0]);
    const std::string_view open = text_arg(argv[1]), close = text_arg(argv[2]), ellipsis = text_arg(argv[3]);
    const int tokens = std::clamp(sqlite3_value_int(argv[4]), 1, 64);

    int count = 0;
    int rc = api->xInstCount(fts, &count);
    std::vector<Instance> inst;
    for (int i = 0; rc == SQLITE_OK && i < count; ++i) {
        int phrase = 0, col = 0, off = 0;
        rc = api->xInst(fts, i, &phrase, &col, &off);
        if (rc == SQLITE_OK && col == column) inst.push_back({phrase, off, api->xPhraseSize(fts, phrase)});
    }
    std::stable_sort(inst.begin(), inst.end(), [](const Instance& a, const Instance& b) { return a.offset < b.offset; });

    const char* doc = nullptr;
    int doc_bytes = 0;
    if (rc == SQLITE_OK) rc = api->xColumnText(fts, column, &doc, &doc_bytes);
    int doc_size = 0;
    if (rc == SQLITE_OK) rc = api->xColumnSize(fts, column, &doc_size);
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
    }
    if (!doc) return;
    const std::string_view text(doc, static_cast<std::size_t>(doc_bytes));

    SentenceFinder finder;
    finder.doc = doc;
    finder.last_needed = inst.empty() ? 0 : inst.back().offset;
    if (doc_size > tokens && !inst.empty()) rc = tokenize(api, fts, text, &finder, &SentenceFinder::token);
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
    }

    const int phrases = api->xPhraseCount(fts);
    Window own(inst, phrases, tokens), sentence(inst, phrases, tokens);
    int best_score = -1, best_start = 0;
    std::size_t jj = 0;
    for (const auto& i : inst) {
        const auto s = own.at(i.offset);
        if (s.score > best_score) {
            std::int64_t adjusted = s.first - (tokens - (s.last - s.first)) / 2;
            if (adjusted + tokens > doc_size) adjusted = doc_size - tokens;
            if (adjusted < 0) adjusted = 0;
            best_score = s.score;
            best_start = static_cast<int>(adjusted);
        }
        if (finder.firsts.empty() || doc_size <= tokens) continue;
        while (jj + 1 < finder.firsts.size() && finder.firsts[jj + 1] <= i.offset) ++jj;
        const int first = finder.firsts[jj];
        if (first >= i.offset) continue;
        const int score = sentence.at(first).score + (first == 0 ? 120 : 100);
        if (score > best_score) {
            best_score = score;
            best_start = first;
        }
    }

    Highlight h;
    h.text = text;
    h.open = open;
    h.close = close;
    h.ellipsis = ellipsis;
    h.runs.inst = &inst;
    h.runs.next();
    h.range_start = best_start;
    h.range_end = best_start + tokens - 1;
    if (best_start > 0) h.out.append(ellipsis);
    while (h.runs.start >= 0 && h.runs.start < best_start) h.runs.next();
    rc = tokenize(api, fts, text, &h, &Highlight::token);
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(ctx, rc);
        return;
    }
    if (h.range_end >= doc_size - 1) h.append_text(h.off, doc_bytes);
    else h.out.append(ellipsis);
    sqlite3_result_text64(ctx, h.out.data(), h.out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

int install(sqlite3* db) {
    fts5_api* api = fts_tokens::fts5_of(db);
    if (!api || api->iVersion < 2) return SQLITE_ERROR;
    return api->xCreateFunction(api, "bounded_snippet", nullptr, &bounded_snippet, nullptr);
}

}  // namespace tolvar::db::fts_snippet
