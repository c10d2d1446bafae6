#include "chat/view.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "engine/locator.h"
#include "chat/rows.h"
#include "json.h"
#include "utf8.h"

namespace tolvar::chat {

namespace {

constexpr std::array<std::string_view, 6> fit_kind_names = {"cut", "none", "unreadable", "words", "left_out",
                                                           "over_count"};

constexpr std::string_view missing_engine_sentence =
    "Tolvar's engine is missing from this install. Reinstall Tolvar to fix it.";

// A signed decimal field of fixed width ("+5", "-1" and "07" all read).
std::optional<std::int64_t> field(std::string_view text, std::size_t at, std::size_t width) {
    auto part = text.substr(at, width);
    std::size_t i = 0;
    bool negative = false;
    if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
        negative = part[0] == '-';
        i = 1;
    }
    if (i == part.size()) return std::nullopt;
    std::int64_t value = 0;
    for (; i < part.size(); ++i) {
        if (part[i] < '0' || part[i] > '9') return std::nullopt;
        value = value * 10 + (part[i] - '0');
    }
    return negative ? -value : value;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

json::Value optional_text(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
template <class T>
json::Value optional_number(const std::optional<T>& v) {
    return v ? json::Value(*v) : json::Value(nullptr);
}
json::Value optional_f32(const std::optional<float>& v) { return v ? json::f32_json(*v) : json::Value(nullptr); }
json::Value optional_f64(const std::optional<double>& v) {
    return v && std::isfinite(*v) ? json::Value(*v) : json::Value(nullptr);
}
json::Value text_list(const std::vector<std::string>& list) {
    json::Value out = json::Value::array();
    for (const auto& s : list) out.push_back(s);
    return out;
}

// The array rule of the stored lists: not JSON or not an array reads as
// empty; elements that do not read are left out.
template <class T, class Read>
std::vector<T> read_list(std::string_view stored, Read read) {
    std::vector<T> out;
    auto value = json::parse(stored);
    if (!value || !value->is_array()) return out;
    for (const auto& element : *value)
        if (auto item = read(element)) out.push_back(std::move(*item));
    return out;
}

// A record given as an object (members by name, unknown ones ignored) or as
// an array (members by position), the two forms the readers accept.
class Fields {
public:
    static json::Parsed<Fields> open(const json::Value& value, std::string_view record, std::size_t count) {
        if (!value.is_object() && !value.is_array())
            return std::unexpected(json::invalid_type(value, fmt::format("struct {}", record)));
        if (value.is_array() && value.size() > count)
            return std::unexpected(
                json::JsonError{fmt::format("invalid length {}, expected fewer elements in array", value.size())});
        return Fields(value, record, count);
    }

    // The member, or nullptr when absent.
    const json::Value* get(std::size_t index, std::string_view name) const {
        if (value_->is_array()) return index < value_->size() ? &(*value_)[index] : nullptr;
        auto it = value_->find(name);
        return it == value_->end() ? nullptr : &*it;
    }

    // Command arguments keep a member given twice; a record refuses it
    // rather than take one of the two.
    json::Parsed<std::monostate> once(std::string_view name) const {
        if (!value_->is_object()) return std::monostate{};
        std::size_t seen = 0;
        for (auto it = value_->begin(); it != value_->end(); ++it)
            if (it.key() == name && ++seen > 1)
                return std::unexpected(json::JsonError{fmt::format("duplicate field `{}`", name)});
        return std::monostate{};
    }

    json::JsonError missing(std::string_view name) const {
        if (value_->is_array())
            return json::JsonError{
                fmt::format("invalid length {}, expected struct {} with {} elements", value_->size(), record_, count_)};
        return json::missing_field(name);
    }

    template <class Read>
    auto required(std::size_t index, std::string_view name, Read read) const -> decltype(read(std::declval<const json::Value&>())) {
        if (auto single = once(name); !single) return std::unexpected(single.error());
        auto* member = get(index, name);
        if (!member) return std::unexpected(missing(name));
        return read(*member);
    }

    // Absent or null gives none.
    template <class Read>
    auto optional(std::size_t index, std::string_view name, Read read) const
        -> json::Parsed<std::optional<typename decltype(read(std::declval<const json::Value&>()))::value_type>> {
        using T = typename decltype(read(std::declval<const json::Value&>()))::value_type;
        if (auto single = once(name); !single) return std::unexpected(single.error());
        auto* member = get(index, name);
        if (!member || member->is_null()) return std::optional<T>{};
        auto v = read(*member);
        if (!v) return std::unexpected(v.error());
        return std::optional<T>(std::move(*v));
    }

private:
    Fields(const json::Value& value, std::string_view record, std::size_t count)
        : value_(&value), record_(record), count_(count) {}
    const json::Value* value_;
    std::string_view record_;
    std::size_t count_;
};

json::Parsed<std::uint32_t> read_u32(const json::Value& v) {
    auto n = json::read_integer(v, 0, UINT32_MAX, "u32");
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint32_t>(*n);
}
json::Parsed<std::uint8_t> read_u8(const json::Value& v) {
    auto n = json::read_integer(v, 0, 255, "u8");
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint8_t>(*n);
}

#define TOLVAR_READ(target, expr)                                  \
    do {                                                           \
        auto read_ = (expr);                                       \
        if (!read_) return std::unexpected(std::move(read_).error()); \
        target = std::move(*read_);                                \
    } while (0)

}  // namespace

std::int64_t iso_to_millis(std::string_view text) {
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
        return 0;
    auto year = field(text, 0, 4), month = field(text, 5, 2), day = field(text, 8, 2);
    auto hour = field(text, 11, 2), minute = field(text, 14, 2), second = field(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return 0;
    std::int64_t millis = 0;
    if (text[19] == '.') {
        std::string digits;
        for (std::size_t i = 20; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) digits.push_back(text[i]);
        while (digits.size() < 3) digits.push_back('0');
        millis = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
    }
    // Days from the civil date, years starting in March (proleptic Gregorian).
    std::int64_t y = *month < 3 ? *year - 1 : *year;
    std::int64_t era = floor_div(y, 400);
    std::int64_t yoe = y - 400 * era;
    std::int64_t m = *month;
    std::int64_t doy = (153 * (((m + 9) % 12 + 12) % 12) + 2) / 5 + *day - 1;
    std::int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
    std::int64_t days = 146097 * era + doe - 719468;
    return ((days * 24 + *hour) * 60 + *minute) * 60000 + *second * 1000 + millis;
}

std::optional<std::pair<ModelRefView, ModelRefView>> model_switch(std::optional<std::string_view> previous,
                                                                  std::string_view current) {
    if (!previous || *previous == current) return std::nullopt;
    auto from = ModelRefView::parse(*previous);
    auto to = ModelRefView::parse(current);
    if (!from || !to) return std::nullopt;
    return std::pair{std::move(*from), std::move(*to)};
}

std::string_view fit_kind_name(FitKind kind) { return fit_kind_names[static_cast<std::size_t>(kind)]; }

// --- building ---

assistants::GenerationParams to_params(const GenerationParamsView& v) {
    return {v.temperature, v.top_p, v.top_k, v.min_p, v.repeat_penalty, v.max_tokens};
}

assistants::AssistantDraft to_draft(const AssistantView& v) {
    assistants::AssistantDraft d;
    d.name = v.name;
    d.avatar = v.emoji;
    d.system_prompt = v.system_prompt;
    d.tools_allowed = v.tools_allowed;
    if (v.model_ref) d.default_model_ref = v.model_ref->provider + "/" + v.model_ref->model;
    d.params = to_params(v.params);
    d.memory_enabled = v.memory;
    return d;
}

GenerationParamsView GenerationParamsView::from(const assistants::GenerationParams& p) {
    return {p.temperature, p.top_p, p.top_k, p.min_p, p.repeat_penalty, p.max_tokens, std::nullopt};
}

ThreadView ThreadView::from(const Thread& t) {
    ThreadView v;
    v.id = t.id;
    v.title = t.title;
    v.assistant_id = t.assistant_id;
    if (t.model_ref) v.model_ref = ModelRefView::parse(*t.model_ref);
    v.created_at = iso_to_millis(t.created_at);
    v.updated_at = iso_to_millis(t.updated_at);
    v.pinned = t.pinned;
    v.archived = t.archived;
    v.active_leaf_id = t.active_leaf_id;
    v.tags = t.tags;
    v.private_ = t.private_;
    v.folder = t.folder;
    if (t.params) v.params = GenerationParamsView::from(*t.params);
    v.preview = t.preview;
    return v;
}

AssistantView AssistantView::from(const assistants::Assistant& a) {
    AssistantView v;
    v.id = a.id;
    v.name = a.name;
    v.emoji = a.avatar;
    v.system_prompt = a.system_prompt;
    if (a.default_model_ref) v.model_ref = ModelRefView::parse(*a.default_model_ref);
    v.params = GenerationParamsView::from(a.params);
    v.memory = a.memory_enabled;
    v.tools_allowed = a.tools_allowed;
    v.built_in = a.builtin;
    return v;
}

MessageView MessageView::from_parts(const Message& m, std::uint64_t sibling_index, std::uint64_t sibling_count,
                                    std::optional<ModelRefView> switched_from) {
    MessageView v;
    v.memory_refs = read_list<memory_bridge::MemoryRef>(m.memory_refs_json, memory_bridge::read_memory_ref);
    v.from_model = m.role == Role::assistant && !utf8::trim(m.content).empty() &&
                   std::all_of(v.memory_refs.begin(), v.memory_refs.end(),
                               [](const memory_bridge::MemoryRef& r) { return r.profile && !r.matched; });
    v.attachments = read_list<AttachmentView>(m.attachments_json, read_attachment_view);
    if (m.model_ref) {
        v.model_ref = ModelRefView::parse(*m.model_ref);
        if (v.model_ref && v.model_ref->provider.starts_with("cloud:") && m.model_label) v.model_ref->label = m.model_label;
    }
    if (m.notice_kind && m.notice_text) {
        bool missing_engine = *m.notice_kind == "engine" && engine::is_missing_engine_reason(*m.notice_text);
        v.notice = NoticeView{*m.notice_kind, missing_engine ? std::string(missing_engine_sentence) : *m.notice_text};
    }
    v.document_sources = read_list<memory::document_search::DocumentSource>(
        m.document_sources_json, memory::document_search::read_document_source);
    v.id = m.id;
    v.thread_id = m.thread_id;
    v.parent_id = m.parent_id;
    v.role = m.role;
    v.content = m.content;
    v.reasoning = m.reasoning;
    v.tokens_in = m.tokens_in;
    v.tokens_out = m.tokens_out;
    v.tps = m.tps;
    v.ttft_ms = m.ttft_ms;
    v.load_ms = m.load_ms;
    v.thinking_ms = m.thinking_ms;
    v.memories_available = m.memories_available;
    v.finish = m.finish;
    v.created_at = iso_to_millis(m.created_at);
    v.sibling_index = sibling_index;
    v.sibling_count = sibling_count;
    v.switched_from = std::move(switched_from);
    return v;
}

namespace {
bool may_offer_remember(const MessageView& view, const Message& m) { return view.from_model && m.finish == "stop"; }
}  // namespace

Result<MessageView> MessageView::build_with(db::Connection& conn, const Message& message,
                                            std::optional<ModelRefView> switched_from) {
    MessageStore store(conn);
    auto version = TRY(store.version_info(message.id));
    auto view = from_parts(message, version.index ? version.index - 1 : 0, version.count, std::move(switched_from));
    if (may_offer_remember(view, message)) view.offer_remember = TRY(store.no_covering_memory(message.id));
    return view;
}

Result<MessageView> MessageView::build(db::Connection& conn, const Message& message) {
    std::optional<ModelRefView> switched_from;
    if (message.role == Role::assistant && message.parent_id && message.model_ref) {
        auto path = TRY(MessageStore(conn).path_to(*message.parent_id));
        std::optional<std::string_view> previous;
        for (auto it = path.rbegin(); it != path.rend(); ++it)
            if (it->role == Role::assistant && it->model_ref) {
                previous = *it->model_ref;
                break;
            }
        if (auto change = model_switch(previous, *message.model_ref)) switched_from = std::move(change->first);
    }
    return build_with(conn, message, std::move(switched_from));
}

std::vector<MessageView> message_views(const std::vector<Message>& path,
                                       const std::vector<std::optional<ModelRefView>>& switches,
                                       const std::unordered_map<std::string, ViewMeta>& meta) {
    std::vector<MessageView> views;
    const std::size_t n = std::min(path.size(), switches.size());
    views.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const Message& message = path[i];
        auto found = meta.find(message.id);
        std::uint64_t index = 0, count = 1;
        bool no_covering = false;
        if (found != meta.end()) {
            index = found->second.version.index ? found->second.version.index - 1 : 0;
            count = found->second.version.count;
            no_covering = found->second.no_covering_memory;
        }
        auto view = MessageView::from_parts(message, index, count, switches[i]);
        if (may_offer_remember(view, message)) view.offer_remember = no_covering;
        views.push_back(std::move(view));
    }
    return views;
}

namespace {

// Stores written before a question sent after a stopped answer went under
// that answer hold the question under the question before it, beside the
// stopped answer. The answer is shown in its place; no row changes.
Result<std::vector<Message>> with_stopped_answers(MessageStore& store, std::vector<Message> path) {
    for (std::size_t i = 1; i < path.size(); ++i) {
        if (path[i].role != Role::user || path[i - 1].role != Role::user) continue;
        std::optional<Message> stopped;
        for (auto& sibling : TRY(store.siblings(path[i].id))) {
            if (sibling.id == path[i].id) break;
            if (sibling.role == Role::assistant && TRY(store.leaf_under(sibling.id)) == sibling.id) stopped = std::move(sibling);
        }
        if (stopped) path.insert(path.begin() + static_cast<std::ptrdiff_t>(i++), std::move(*stopped));
    }
    return path;
}

}  // namespace

Result<std::vector<MessageView>> active_branch_views(db::Connection& conn, std::string_view thread_id) {
    MessageStore store(conn);
    auto path = TRY(with_stopped_answers(store, TRY(store.active_path(thread_id))));
    auto meta = TRY(store.thread_view_meta(thread_id));
    std::vector<std::optional<ModelRefView>> switches;
    switches.reserve(path.size());
    std::optional<std::string_view> previous;  // the last answer's model above this message
    for (const auto& message : path) {
        std::optional<ModelRefView> switched_from;
        if (message.role == Role::assistant && message.parent_id && message.model_ref)
            if (auto change = model_switch(previous, *message.model_ref)) switched_from = std::move(change->first);
        switches.push_back(std::move(switched_from));
        if (message.role == Role::assistant && message.model_ref) previous = *message.model_ref;
    }
    return message_views(path, switches, meta);
}

Result<std::vector<MessageView>> branch_page_views(db::Connection& conn, std::string_view thread_id,
                                                   std::size_t limit, std::optional<std::string_view> before) {
    MessageStore store(conn);
    std::optional<std::string> top;
    if (before) {
        top = TRY(store.get_in_thread(thread_id, *before)).parent_id;
    } else {
        auto row = TRY(rows::read_first(
            conn, "SELECT active_leaf_id FROM thread WHERE id = ?1",
            [](const db::Statement& s) -> Result<std::optional<std::string>> { return s.optional_text(0); },
            thread_id));
        if (!row) return std::unexpected(rows::unknown_thread(thread_id));
        top = std::move(*row);
    }
    if (!top || limit == 0) return std::vector<MessageView>{};

    auto oldest_first = [](std::vector<BranchRow> rows) {
        std::vector<Message> out;
        out.reserve(rows.size());
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) out.push_back(std::move(it->message));
        return out;
    };
    // One message more than the page, so a stopped answer that shows just
    // above the page's first question is found as in the whole branch.
    auto read = oldest_first(TRY(store.read_up(*top, [&](const auto& rows) { return rows.size() > limit; })));
    const bool above = read.size() > limit;
    auto shown = TRY(with_stopped_answers(store, std::move(read)));
    if (above) shown.erase(shown.begin());

    // The last answer's model above the page, stopped answers included;
    // asked for only when an answer of the page can show a switch.
    std::optional<std::string> previous;
    const Message& first = shown.front();
    const bool switches_shown = std::ranges::any_of(shown, [](const Message& m) {
        return m.role == Role::assistant && m.parent_id && m.model_ref;
    });
    if (first.parent_id && switches_shown) {
        auto up = oldest_first(TRY(store.read_up(*first.parent_id, [](const auto& rows) {
            const Message& m = rows.back().message;
            return m.role == Role::assistant && m.model_ref.has_value();
        })));
        up.push_back(first);
        up = TRY(with_stopped_answers(store, std::move(up)));
        up.pop_back();
        for (auto it = up.rbegin(); it != up.rend(); ++it)
            if (it->role == Role::assistant && it->model_ref) {
                previous = it->model_ref;
                break;
            }
    }
    std::vector<std::optional<ModelRefView>> switches;
    switches.reserve(shown.size());
    for (const auto& message : shown) {
        std::optional<ModelRefView> switched_from;
        if (message.role == Role::assistant && message.parent_id && message.model_ref)
            if (auto change = model_switch(previous, *message.model_ref)) switched_from = std::move(change->first);
        switches.push_back(std::move(switched_from));
        if (message.role == Role::assistant && message.model_ref) previous = message.model_ref;
    }

    // Versions are counted among the children of one parent in one role,
    // found by parent: the thread's own index would walk the whole chat.
    std::unordered_map<std::string, ViewMeta> meta;
    auto under_parent = TRY(rows::bound(conn,
                                        "SELECT id, no_covering_memory FROM message WHERE +thread_id = ?1 AND "
                                        "parent_id = ?2 AND role = ?3 ORDER BY n"));
    auto roots = TRY(rows::bound(conn,
                                 "SELECT id, no_covering_memory FROM message WHERE thread_id = ?1 AND parent_id IS "
                                 "NULL AND role = ?2 ORDER BY n"));
    for (const auto& message : shown) {
        if (meta.contains(message.id)) continue;
        db::Statement& group = message.parent_id ? under_parent : roots;
        group.reset();
        db::SqlResult<> bound = message.parent_id ? group.bind_all(thread_id, *message.parent_id, role_text(message.role))
                                              : group.bind_all(thread_id, role_text(message.role));
        if (!bound) return std::unexpected(CoreError::from_sqlite(bound.error()));
        std::vector<std::pair<std::string, bool>> members;
        while (TRY(rows::step(group))) members.emplace_back(group.text(0), group.int64(1) == 1);
        for (std::size_t i = 0; i < members.size(); ++i)
            meta[members[i].first] = ViewMeta{{i + 1, members.size()}, members[i].second};
    }
    return message_views(shown, switches, meta);
}

// --- writing ---

json::Value to_json(const AttachmentView& v) {
    json::Value out = json::Value::object();
    out["id"] = v.id;
    out["kind"] = v.kind;
    out["name"] = v.name;
    out["bytes"] = v.bytes;
    out["mime"] = v.mime;
    if (v.fit_kind) out["fitKind"] = std::string(fit_kind_name(*v.fit_kind));
    if (v.kept_percent) out["keptPercent"] = *v.kept_percent;
    if (v.missing) out["missing"] = true;
    return out;
}

json::Value to_json(const NoticeView& v) {
    json::Value out = json::Value::object();
    out["kind"] = v.kind;
    out["text"] = v.text;
    return out;
}

json::Value to_json(const GenerationParamsView& v) {
    json::Value out = json::Value::object();
    out["temperature"] = optional_f32(v.temperature);
    out["topP"] = optional_f32(v.top_p);
    out["topK"] = optional_number(v.top_k);
    out["minP"] = optional_f32(v.min_p);
    out["repeatPenalty"] = optional_f32(v.repeat_penalty);
    out["maxTokens"] = optional_number(v.max_tokens);
    out["seed"] = optional_number(v.seed);
    return out;
}

namespace {
json::Value unlabelled(const std::optional<ModelRefView>& ref) {
    if (!ref) return nullptr;
    ModelRefView copy = *ref;
    copy.label.reset();
    return to_json(copy);
}
}  // namespace

json::Value to_json(const ThreadView& v) {
    json::Value out = json::Value::object();
    out["id"] = v.id;
    out["title"] = v.title;
    out["assistantId"] = optional_text(v.assistant_id);
    out["modelRef"] = unlabelled(v.model_ref);
    out["createdAt"] = v.created_at;
    out["updatedAt"] = v.updated_at;
    out["pinned"] = v.pinned;
    out["archived"] = v.archived;
    out["activeLeafId"] = optional_text(v.active_leaf_id);
    out["tags"] = text_list(v.tags);
    out["private"] = v.private_;
    out["folder"] = optional_text(v.folder);
    out["params"] = v.params ? to_json(*v.params) : json::Value(nullptr);
    out["preview"] = optional_text(v.preview);
    return out;
}

json::Value to_json(const MessageView& v) {
    json::Value out = json::Value::object();
    out["id"] = v.id;
    out["threadId"] = v.thread_id;
    out["parentId"] = optional_text(v.parent_id);
    out["role"] = std::string(role_text(v.role));
    out["content"] = v.content;
    out["reasoning"] = optional_text(v.reasoning);
    json::Value attachments = json::Value::array();
    for (const auto& a : v.attachments) attachments.push_back(to_json(a));
    out["attachments"] = std::move(attachments);
    out["modelRef"] = to_json(v.model_ref);
    out["notice"] = v.notice ? to_json(*v.notice) : json::Value(nullptr);
    out["tokensIn"] = optional_number(v.tokens_in);
    out["tokensOut"] = optional_number(v.tokens_out);
    out["tps"] = optional_f64(v.tps);
    out["ttftMs"] = optional_number(v.ttft_ms);
    out["loadMs"] = optional_number(v.load_ms);
    out["thinkingMs"] = optional_number(v.thinking_ms);
    out["memoriesAvailable"] = optional_number(v.memories_available);
    out["finish"] = optional_text(v.finish);
    out["createdAt"] = v.created_at;
    json::Value refs = json::Value::array();
    for (const auto& r : v.memory_refs) refs.push_back(memory_bridge::to_json(r));
    out["memoryRefs"] = std::move(refs);
    json::Value sources = json::Value::array();
    for (const auto& s : v.document_sources) sources.push_back(memory::document_search::to_json(s));
    out["documentSources"] = std::move(sources);
    out["fromModel"] = v.from_model;
    out["offerRemember"] = v.offer_remember;
    out["siblingIndex"] = v.sibling_index;
    out["siblingCount"] = v.sibling_count;
    out["switchedFrom"] = unlabelled(v.switched_from);
    return out;
}

json::Value to_json(const AssistantView& v) {
    json::Value out = json::Value::object();
    out["id"] = v.id;
    out["name"] = v.name;
    out["emoji"] = v.emoji;
    out["systemPrompt"] = v.system_prompt;
    out["modelRef"] = unlabelled(v.model_ref);
    out["params"] = to_json(v.params);
    out["memory"] = v.memory;
    out["toolsAllowed"] = text_list(v.tools_allowed);
    out["builtIn"] = v.built_in;
    return out;
}

// --- reading ---

json::Parsed<FitKind> read_fit_kind(const json::Value& value) {
    auto index = json::read_unit_variant(value, fit_kind_names);
    if (!index) return std::unexpected(index.error());
    return static_cast<FitKind>(*index);
}

json::Parsed<AttachmentView> read_attachment_view(const json::Value& value) {
    auto f = Fields::open(value, "AttachmentView", 7);
    if (!f) return std::unexpected(f.error());
    AttachmentView v;
    TOLVAR_READ(v.id, f->required(0, "id", json::read_string));
    TOLVAR_READ(v.kind, f->required(1, "kind", json::read_string));
    TOLVAR_READ(v.name, f->required(2, "name", json::read_string));
    TOLVAR_READ(v.bytes, f->required(3, "bytes", json::read_u64));
    TOLVAR_READ(v.mime, f->required(4, "mime", json::read_string));
    TOLVAR_READ(v.fit_kind, f->optional(5, "fitKind", read_fit_kind));
    TOLVAR_READ(v.kept_percent, f->optional(6, "keptPercent", read_u8));
    return v;
}

json::Parsed<GenerationParamsView> read_generation_params_view(const json::Value& value) {
    auto f = Fields::open(value, "GenerationParamsView", 7);
    if (!f) return std::unexpected(f.error());
    GenerationParamsView v;
    TOLVAR_READ(v.temperature, f->optional(0, "temperature", json::read_f32));
    TOLVAR_READ(v.top_p, f->optional(1, "topP", json::read_f32));
    TOLVAR_READ(v.top_k, f->optional(2, "topK", read_u32));
    TOLVAR_READ(v.min_p, f->optional(3, "minP", json::read_f32));
    TOLVAR_READ(v.repeat_penalty, f->optional(4, "repeatPenalty", json::read_f32));
    TOLVAR_READ(v.max_tokens, f->optional(5, "maxTokens", read_u32));
    TOLVAR_READ(v.seed, f->optional(6, "seed", json::read_u64));
    return v;
}

json::Parsed<PageSource> read_page_source(const json::Value& value) {
    auto f = Fields::open(value, "PageSource", 3);
    if (!f) return std::unexpected(f.error());
    PageSource page;
    TOLVAR_READ(page.url, f->required(0, "url", json::read_string));
    TOLVAR_READ(page.title, f->required(1, "title", json::read_string));
    TOLVAR_READ(page.text, f->required(2, "text", json::read_string));
    return page;
}

json::Parsed<std::vector<PageSource>> read_page_sources(const json::Value& value) {
    if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
    std::vector<PageSource> pages;
    for (const auto& item : value) {
        auto page = read_page_source(item);
        if (!page) return std::unexpected(page.error());
        pages.push_back(std::move(*page));
    }
    return pages;
}

json::Parsed<AssistantView> read_assistant_view(const json::Value& value) {
    auto f = Fields::open(value, "AssistantView", 9);
    if (!f) return std::unexpected(f.error());
    AssistantView v;
    std::optional<std::string> id;
    TOLVAR_READ(id, f->optional(0, "id", json::read_string));
    v.id = id.value_or("");
    TOLVAR_READ(v.name, f->required(1, "name", json::read_string));
    TOLVAR_READ(v.emoji, f->required(2, "emoji", json::read_string));
    TOLVAR_READ(v.system_prompt, f->required(3, "systemPrompt", json::read_string));
    if (auto* ref = f->get(4, "modelRef")) TOLVAR_READ(v.model_ref, read_optional_model_ref(*ref));
    std::optional<GenerationParamsView> params;
    TOLVAR_READ(params, f->optional(5, "params", read_generation_params_view));
    v.params = params.value_or(GenerationParamsView{});
    TOLVAR_READ(v.memory, f->required(6, "memory", json::read_bool));
    std::optional<std::vector<std::string>> tools;
    TOLVAR_READ(tools, f->optional(7, "toolsAllowed", json::read_string_list));
    v.tools_allowed = tools.value_or(std::vector<std::string>{});
    std::optional<bool> built_in;
    TOLVAR_READ(built_in, f->optional(8, "builtIn", json::read_bool));
    v.built_in = built_in.value_or(false);
    return v;
}

}  // namespace tolvar::chat
