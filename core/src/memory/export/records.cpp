/*
 * Turns export records into JSON and back. Each record type has a writer that streams its members
 * in a fixed order and a reader that hands a table of Field entries to read_record, where each
 * entry pairs a key with the function that fills one member. Records that hold other records or
 * lists go through the same overloads one level down, by way of nested_field, list_field and
 * write_list. The value writers build a json::Value and put each object's keys in order before
 * returning it. Writer, reader and value writer agree only by spelling the same keys, so a new
 * member must be added to all that the record has.
 */
#include "memory/export/records.h"

#include "memory/export/record_reader.h"

namespace tolvar::memory::exports {

using detail::Field;
using detail::optional_text_field;
using detail::read_record;
using detail::text_field;

// Supplies the member initializer of ExportCommitment::direction. A commitment taken from the
// store has it overwritten with the stored column, so this word matters where a commitment is
// built without one.
std::string default_direction() { return "i_owe"; }

namespace {

// The key is the member's own name turned into text: REQ(ExportLink, id) gives the key "id" and a
// reader for ExportLink::id. Renaming a struct member therefore changes the key that is read,
// while the writers spell theirs by hand and would keep the old one.
#define REQ(R, m) Field<R>{#m, true, &text_field<R, &R::m>}
// Fits std::optional<std::string> members only, as the member pointer must match the reader's
// template parameter. The flag false is what sets it apart from REQ for read_record.
#define OPT(R, m) Field<R>{#m, false, &optional_text_field<R, &R::m>}

// Taking the member pointer as a template argument gives each use a plain function of cursor and
// record, which is what a Field entry stores. The member is assigned only after its value has been
// read without error.
template <class R, class T, std::optional<T> R::*M>
Read<> nested_field(Cursor& in, R& r) {
    // One character is enough to choose, since null is the only JSON value that starts with n.
    if (in.peek() == 'n') {
        auto none = in.optional_string();  // reads the null
        if (!none) return std::unexpected(none.error());
        // A null ends up the same as a key that was left out. Writing the record again then omits
        // the key, so null is accepted here but not produced.
        r.*M = std::nullopt;
        return {};
    }
    // Naming T picks the one-argument read_json from the header, which forwards to the overload
    // for that record type.
    auto value = read_json<T>(in);
    if (!value) return std::unexpected(value.error());
    r.*M = std::move(*value);
    return {};
}

// Fills a vector member from a JSON array. The list is built aside and moved in whole, so a bad
// element leaves the member as it was.
template <class R, class T, std::vector<T> R::*M>
Read<> list_field(Cursor& in, R& r) {
    auto list = read_list<T>(in);
    if (!list) return std::unexpected(list.error());
    r.*M = std::move(*list);
    return {};
}

// Written out by hand because this is the one bool among the records. Its table entry is not
// required, and the struct's initializer for the member is true.
Read<> use_in_answers_field(Cursor& in, ExportMemory& r) {
    auto b = in.boolean();
    if (!b) return std::unexpected(b.error());
    r.use_in_answers = *b;
    return {};
}

// Key and value are written together so that no key can be left without its value. Overload choice
// follows the member's type, so changing a member to optional needs no change at the call.
void member(PrettyWriter& out, std::string_view key, const std::string& value) {
    out.key(key);
    out.string(value);
}
// The key is written even when the optional is empty, unlike the nested records of ExportVersion,
// whose keys are then omitted.
void member(PrettyWriter& out, std::string_view key, const std::optional<std::string>& value) {
    out.key(key);
    out.optional_string(value);
}

// Each value writer passes its own object through here, so the initializer lists below can follow
// the struct's order without affecting the result.
json::Value sorted(json::Value value) { return json::sorted_members(value); }

}  // namespace

// ---- CandidateSource, ReleaseAncestry

void write_json(PrettyWriter& out, const CandidateSource& r) {
    // The order of these calls is the order of members in the export file. Moving a line changes
    // the file's layout but not what the reader accepts as keys.
    out.begin_object();
    member(out, "source_document_id", r.source_document_id);
    member(out, "source_span", r.source_span);
    out.end_object();
}

// The unnamed pointer is never read. It only tells the overloads apart, because C++ cannot
// overload on the return type alone.
Read<CandidateSource> read_json(Cursor& in, CandidateSource*) {
    static constexpr Field<CandidateSource> fields[] = {REQ(CandidateSource, source_document_id),
                                                        REQ(CandidateSource, source_span)};
    return read_record<CandidateSource>(in, "CandidateSource", fields);
}

json::Value to_json_value(const CandidateSource& r) {
    return sorted({{"source_document_id", r.source_document_id}, {"source_span", r.source_span}});
}

void write_json(PrettyWriter& out, const ReleaseAncestry& r) {
    out.begin_object();
    member(out, "released_from_candidate_id", r.released_from_candidate_id);
    // An unrecorded time is still written, as an empty string, because the reader lists this key
    // as required.
    member(out, "released_at", r.released_at);
    out.end_object();
}

Read<ReleaseAncestry> read_json(Cursor& in, ReleaseAncestry*) {
    static constexpr Field<ReleaseAncestry> fields[] = {REQ(ReleaseAncestry, released_from_candidate_id),
                                                        REQ(ReleaseAncestry, released_at)};
    return read_record<ReleaseAncestry>(in, "ReleaseAncestry", fields);
}

json::Value to_json_value(const ReleaseAncestry& r) {
    return sorted({{"released_from_candidate_id", r.released_from_candidate_id}, {"released_at", r.released_at}});
}

// ---- ExportVersion, ExportMemory

void write_json(PrettyWriter& out, const ExportVersion& r) {
    out.begin_object();
    member(out, "id", r.id);
    member(out, "memory_id", r.memory_id);
    member(out, "content", r.content);
    member(out, "origin_kind", r.origin_kind);
    member(out, "origin_ref", r.origin_ref);
    member(out, "supersedes_version_id", r.supersedes_version_id);
    member(out, "effective_from", r.effective_from);
    member(out, "created_at", r.created_at);
    member(out, "retired_at", r.retired_at);
    // Key and object are written together or not at all, which is why the reader's entries for
    // both nested records are marked as not required.
    if (r.release_ancestry) {
        out.key("release_ancestry");
        write_json(out, *r.release_ancestry);
    }
    if (r.origin_source) {
        out.key("origin_source");
        write_json(out, *r.origin_source);
    }
    out.end_object();
}

Read<ExportVersion> read_json(Cursor& in, ExportVersion*) {
    using V = ExportVersion;
    // The last two entries need nested_field because their members hold whole records, which REQ
    // and OPT cannot read.
    static constexpr Field<V> fields[] = {
        REQ(V, id), REQ(V, memory_id), OPT(V, content), REQ(V, origin_kind), OPT(V, origin_ref),
        OPT(V, supersedes_version_id), REQ(V, effective_from), REQ(V, created_at), OPT(V, retired_at),
        Field<V>{"release_ancestry", false, &nested_field<V, ReleaseAncestry, &V::release_ancestry>},
        Field<V>{"origin_source", false, &nested_field<V, CandidateSource, &V::origin_source>},
    };
    return read_record<V>(in, "ExportVersion", fields);
}

json::Value to_json_value(const ExportVersion& r) {
    json::Value v = {{"id", r.id},
                     {"memory_id", r.memory_id},
                     {"content", json::or_null(r.content)},
                     {"origin_kind", r.origin_kind},
                     {"origin_ref", json::or_null(r.origin_ref)},
                     {"supersedes_version_id", json::or_null(r.supersedes_version_id)},
                     {"effective_from", r.effective_from},
                     {"created_at", r.created_at},
                     {"retired_at", json::or_null(r.retired_at)}};
    // Follows write_json: the key exists only when the version has the nested record, rather than
    // holding null.
    if (r.release_ancestry) v["release_ancestry"] = to_json_value(*r.release_ancestry);
    if (r.origin_source) v["origin_source"] = to_json_value(*r.origin_source);
    // Sorting has to come after the two conditional inserts. With both present, release_ancestry
    // moves ahead of retired_at, since the names first differ at l against t.
    return sorted(std::move(v));
}

void write_json(PrettyWriter& out, const ExportMemory& r) {
    out.begin_object();
    member(out, "id", r.id);
    member(out, "kind", r.kind);
    member(out, "status", r.status);
    member(out, "current_version_id", r.current_version_id);
    member(out, "created_at", r.created_at);
    out.key("use_in_answers");
    out.boolean(r.use_in_answers);
    // The key is written for an empty vector too, giving an empty array, because the reader
    // requires it.
    out.key("versions");
    write_list(out, r.versions);
    out.end_object();
}

Read<ExportMemory> read_json(Cursor& in, ExportMemory*) {
    using M = ExportMemory;
    // versions must be present but may be an empty array. A null there is refused, as read_list
    // accepts nothing but an opening bracket.
    static constexpr Field<M> fields[] = {
        REQ(M, id), REQ(M, kind), REQ(M, status), OPT(M, current_version_id), REQ(M, created_at),
        Field<M>{"use_in_answers", false, &use_in_answers_field},
        Field<M>{"versions", true, &list_field<M, ExportVersion, &M::versions>},
    };
    return read_record<M>(in, "ExportMemory", fields);
}

json::Value to_json_value(const ExportMemory& r) {
    // Only the keys of each object are put in order. The versions array keeps the order of the
    // vector.
    return sorted({{"id", r.id},
                   {"kind", r.kind},
                   {"status", r.status},
                   {"current_version_id", json::or_null(r.current_version_id)},
                   {"created_at", r.created_at},
                   {"use_in_answers", r.use_in_answers},
                   {"versions", to_json_value(r.versions)}});
}

// ---- ExportDocument, ExportLink, ExportCommitmentHistory, ExportCommitment

void write_json(PrettyWriter& out, const ExportDocument& r) {
    out.begin_object();
    member(out, "id", r.id);
    member(out, "content_hash", r.content_hash);
    member(out, "origin", r.origin);
    member(out, "corpus_class", r.corpus_class);
    member(out, "sensitivity", r.sensitivity);
    member(out, "ingested_at", r.ingested_at);
    out.end_object();
}

Read<ExportDocument> read_json(Cursor& in, ExportDocument*) {
    using D = ExportDocument;
    // No member of this record is optional, so each of the six keys is marked required.
    static constexpr Field<D> fields[] = {REQ(D, id),           REQ(D, content_hash), REQ(D, origin),
                                          REQ(D, corpus_class), REQ(D, sensitivity),  REQ(D, ingested_at)};
    return read_record<D>(in, "ExportDocument", fields);
}

json::Value to_json_value(const ExportDocument& r) {
    return sorted({{"id", r.id},
                   {"content_hash", r.content_hash},
                   {"origin", r.origin},
                   {"corpus_class", r.corpus_class},
                   {"sensitivity", r.sensitivity},
                   {"ingested_at", r.ingested_at}});
}

void write_json(PrettyWriter& out, const ExportLink& r) {
    out.begin_object();
    member(out, "id", r.id);
    member(out, "memory_version_id", r.memory_version_id);
    member(out, "status", r.status);
    member(out, "created_at", r.created_at);
    // Null here means the link has no retirement time. The key itself is still present.
    member(out, "retired_at", r.retired_at);
    out.end_object();
}

Read<ExportLink> read_json(Cursor& in, ExportLink*) {
    using L = ExportLink;
    static constexpr Field<L> fields[] = {REQ(L, id), REQ(L, memory_version_id), REQ(L, status), REQ(L, created_at),
                                          OPT(L, retired_at)};
    return read_record<L>(in, "ExportLink", fields);
}

json::Value to_json_value(const ExportLink& r) {
    return sorted({{"id", r.id},
                   {"memory_version_id", r.memory_version_id},
                   {"status", r.status},
                   {"created_at", r.created_at},
                   {"retired_at", json::or_null(r.retired_at)}});
}

void write_json(PrettyWriter& out, const ExportCommitmentHistory& r) {
    out.begin_object();
    member(out, "id", r.id);
    member(out, "field", r.field);
    // A missing old or new value is written apart from an empty string, so a field that was unset
    // can be told from one that was blank.
    member(out, "old_value", r.old_value);
    member(out, "new_value", r.new_value);
    member(out, "changed_by", r.changed_by);
    member(out, "changed_at", r.changed_at);
    out.end_object();
}

Read<ExportCommitmentHistory> read_json(Cursor& in, ExportCommitmentHistory*) {
    using H = ExportCommitmentHistory;
    static constexpr Field<H> fields[] = {REQ(H, id),        REQ(H, field),      OPT(H, old_value),
                                          OPT(H, new_value), REQ(H, changed_by), REQ(H, changed_at)};
    return read_record<H>(in, "ExportCommitmentHistory", fields);
}

json::Value to_json_value(const ExportCommitmentHistory& r) {
    return sorted({{"id", r.id},
                   {"field", r.field},
                   {"old_value", json::or_null(r.old_value)},
                   {"new_value", json::or_null(r.new_value)},
                   {"changed_by", r.changed_by},
                   {"changed_at", r.changed_at}});
}

void write_json(PrettyWriter& out, const ExportCommitment& r) {
    out.begin_object();
    member(out, "id", r.id);
    member(out, "what", r.what);
    member(out, "to_whom", r.to_whom);
    member(out, "due_date", r.due_date);
    member(out, "status", r.status);
    member(out, "origin", r.origin);
    member(out, "recorded_at", r.recorded_at);
    // The stored JSON text goes out as one string value, not as an embedded object, so it comes
    // back as the same text.
    member(out, "note", r.note);
    member(out, "direction", r.direction);
    member(out, "repeat", r.repeat);
    member(out, "series_id", r.series_id);
    out.key("links");
    write_list(out, r.links);
    out.key("history");
    write_list(out, r.history);
    out.end_object();
}

Read<ExportCommitment> read_json(Cursor& in, ExportCommitment*) {
    using C = ExportCommitment;
    // direction is spelled out because it mixes the two macros: the member is a plain string, so
    // it needs text_field, yet the key may be absent. A commitment without the key keeps the
    // initializer "i_owe", and one with it takes the given text.
    static constexpr Field<C> fields[] = {
        REQ(C, id),
        OPT(C, what),
        OPT(C, to_whom),
        OPT(C, due_date),
        REQ(C, status),
        REQ(C, origin),
        REQ(C, recorded_at),
        OPT(C, note),
        Field<C>{"direction", false, &text_field<C, &C::direction>},
        OPT(C, repeat),
        OPT(C, series_id),
        Field<C>{"links", true, &list_field<C, ExportLink, &C::links>},
        Field<C>{"history", true, &list_field<C, ExportCommitmentHistory, &C::history>},
    };
    return read_record<C>(in, "ExportCommitment", fields);
}

json::Value to_json_value(const ExportCommitment& r) {
    // links and history go through the vector overload, which calls the value writer of each
    // element in turn.
    return sorted({{"id", r.id},
                   {"what", json::or_null(r.what)},
                   {"to_whom", json::or_null(r.to_whom)},
                   {"due_date", json::or_null(r.due_date)},
                   {"status", r.status},
                   {"origin", r.origin},
                   {"recorded_at", r.recorded_at},
                   {"note", json::or_null(r.note)},
                   {"direction", r.direction},
                   {"repeat", json::or_null(r.repeat)},
                   {"series_id", json::or_null(r.series_id)},
                   {"links", to_json_value(r.links)},
                   {"history", to_json_value(r.history)}});
}

// ---- ExportCorrection, ExportPersonAlias, ExportExtractionRun

void write_json(PrettyWriter& out, const ExportCorrection& r) {
    out.begin_object();
    member(out, "id", r.id);
    member(out, "memory_id", r.memory_id);
    member(out, "prior_version_id", r.prior_version_id);
    member(out, "actor", r.actor);
    member(out, "reason", r.reason);
    member(out, "occurred_at", r.occurred_at);
    out.end_object();
}

Read<ExportCorrection> read_json(Cursor& in, ExportCorrection*) {
    using C = ExportCorrection;
    // reason is the only key that may be absent; the correction must name both its memory and the
    // version it replaced.
    static constexpr Field<C> fields[] = {REQ(C, id),    REQ(C, memory_id), REQ(C, prior_version_id),
                                          REQ(C, actor), OPT(C, reason),    REQ(C, occurred_at)};
    return read_record<C>(in, "ExportCorrection", fields);
}

json::Value to_json_value(const ExportCorrection& r) {
    return sorted({{"id", r.id},
                   {"memory_id", r.memory_id},
                   {"prior_version_id", r.prior_version_id},
                   {"actor", r.actor},
                   {"reason", json::or_null(r.reason)},
                   {"occurred_at", r.occurred_at}});
}

void write_json(PrettyWriter& out, const ExportPersonAlias& r) {
    out.begin_object();
    member(out, "alias", r.alias);
    member(out, "canonical", r.canonical);
    member(out, "created_at", r.created_at);
    out.end_object();
}

Read<ExportPersonAlias> read_json(Cursor& in, ExportPersonAlias*) {
    using A = ExportPersonAlias;
    // Aliases carry no id, so all three keys are required and the alias text itself tells rows
    // apart.
    static constexpr Field<A> fields[] = {REQ(A, alias), REQ(A, canonical), REQ(A, created_at)};
    return read_record<A>(in, "ExportPersonAlias", fields);
}

json::Value to_json_value(const ExportPersonAlias& r) {
    return sorted({{"alias", r.alias}, {"canonical", r.canonical}, {"created_at", r.created_at}});
}

void write_json(PrettyWriter& out, const ExportExtractionRun& r) {
    out.begin_object();
    member(out, "id", r.id);
    member(out, "source_document_id", r.source_document_id);
    member(out, "extractor_version", r.extractor_version);
    member(out, "model_id", r.model_id);
    member(out, "run_at", r.run_at);
    member(out, "status", r.status);
    member(out, "ended_at", r.ended_at);
    out.end_object();
}

Read<ExportExtractionRun> read_json(Cursor& in, ExportExtractionRun*) {
    using E = ExportExtractionRun;
    // ended_at alone is optional, so a run without an end time can still be read. This record has
    // a reader and a stream writer but no value writer.
    static constexpr Field<E> fields[] = {REQ(E, id),     REQ(E, source_document_id), REQ(E, extractor_version),
                                          REQ(E, model_id), REQ(E, run_at),          REQ(E, status),
                                          OPT(E, ended_at)};
    return read_record<E>(in, "ExportExtractionRun", fields);
}

#undef REQ
#undef OPT

}  // namespace tolvar::memory::exports
