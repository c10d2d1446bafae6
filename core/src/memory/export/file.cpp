/*
 * Turns an export snapshot into the text of the main file and back. The encoder writes keys in a
 * fixed order with a pretty writer, and the decoder reads them through a table that ties each key
 * to a snapshot member. The table and the encoder have to agree, since folder.cpp decodes what it
 * has just written and compares it with the snapshot it came from.
 */
#include "memory/export/file.h"

#include "memory/export/record_reader.h"

namespace tolvar::memory::exports {

namespace {

using S = ExportSnapshot;
using detail::Field;

// The member is assigned only once the whole list has been read, so a bad item leaves it as it was
// and hands back the reader's error.
template <class T, std::vector<T> S::*M>
Read<> list_member(Cursor& in, S& s) {
    auto list = read_list<T>(in);
    if (!list) return std::unexpected(list.error());
    s.*M = std::move(*list);
    return {};
}

// The three entries marked false are the three keys the encoder may leave out. A new member needs
// an entry here and a matching write in encode_export_file.
constexpr Field<S> snapshot_fields[] = {
    {"format_version", true, &detail::text_field<S, &S::format_version>},
    {"export_id", true, &detail::text_field<S, &S::export_id>},
    {"folder_name", false, &detail::optional_text_field<S, &S::folder_name>},
    {"generated_at", true, &detail::text_field<S, &S::generated_at>},
    {"memories", true, &list_member<ExportMemory, &S::memories>},
    {"corrections", true, &list_member<ExportCorrection, &S::corrections>},
    {"documents", true, &list_member<ExportDocument, &S::documents>},
    {"commitments", true, &list_member<ExportCommitment, &S::commitments>},
    {"person_aliases", false, &list_member<ExportPersonAlias, &S::person_aliases>},
    {"importer_runs", false, &list_member<ExportExtractionRun, &S::importer_runs>},
};

}  // namespace

std::string encode_export_file(const ExportSnapshot& s) {
    PrettyWriter out;
    out.begin_object();
    out.key("format_version");
    out.string(s.format_version);
    out.key("export_id");
    out.string(s.export_id);
    if (s.folder_name) {
        out.key("folder_name");
        out.string(*s.folder_name);
    }
    out.key("generated_at");
    out.string(s.generated_at);
    out.key("memories");
    write_list(out, s.memories);
    out.key("corrections");
    write_list(out, s.corrections);
    out.key("documents");
    write_list(out, s.documents);
    out.key("commitments");
    write_list(out, s.commitments);
    // An absent key reads back as the empty list the member starts with, so leaving it out loses
    // nothing.
    if (!s.person_aliases.empty()) {
        out.key("person_aliases");
        write_list(out, s.person_aliases);
    }
    if (!s.importer_runs.empty()) {
        out.key("importer_runs");
        write_list(out, s.importer_runs);
    }
    out.end_object();
    return std::move(out).take();
}

json::Value repaired_json(const std::vector<RepairedWording>& repaired) {
    json::Value out = json::Value::array();
    for (const auto& r : repaired)
        out.push_back(json::Value{{"table", r.table}, {"id", r.id}, {"column", r.column}, {"label", r.label}});
    return out;
}

json::Parsed<ExportSnapshot> decode_export_file(std::string_view bytes) {
    Cursor in(bytes);
    auto snapshot = detail::read_record<S>(in, "ExportSnapshot", snapshot_fields);
    if (!snapshot) return snapshot;
    // A second object or stray text after the record makes the whole file an error, even though
    // the record itself was read.
    if (!in.at_end()) return std::unexpected(in.peek_error("trailing characters"));
    return snapshot;
}

}  // namespace tolvar::memory::exports
