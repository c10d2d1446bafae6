/*
 * Turns a failure to open the store into two forms: a display sentence through message(), and
 * through from() and then to_json() the object the start-up report carries. Both message() and
 * from() visit the error's variant with one lambda per alternative, so a new alternative does not
 * compile until each visit handles it. They share migration_text for the cause of a failed
 * migration, and only message() puts words in front of it. Nothing here keeps state.
 */
#include "schema/error.h"

#include "at_rest/at_rest.h"

#include <fmt/format.h>

namespace tolvar::schema {

namespace {
// Joins several lambdas into one callable, so std::visit picks the branch by the type the variant
// holds. Without the using declaration, a call would be ambiguous between the bases' operators.
template <class... F>
struct Overload : F... { using F::operator()...; };
template <class... F>
Overload(F...) -> Overload<F...>;  // spelled out for compilers without aggregate deduction
}  // namespace

// A string cause comes back as stored, for example "upgrade check failed: memory.source is
// missing". Both lambdas return std::string because std::visit demands one return type.
std::string migration_text(const SchemaError::Migration& error) {
    return std::visit(Overload{[](const db::SqliteError& e) { return e.text(); },
                               [](const std::string& text) { return text; }},
                      error.cause);
}

std::string SchemaError::message() const {
    return std::visit(
        Overload{
            [](const Open& e) { return fmt::format("opening the database: {}", e.error.text()); },
            [](const Migration& e) { return fmt::format("applying a migration: {}", migration_text(e)); },
            [](const NewerThanSupported& e) {
                return fmt::format("database schema version {} is newer than this build supports ({})", e.on_disk,
                                   e.supported);
            },
            [](const InvalidVersion& e) {
                return fmt::format("database schema version {} is not a valid schema version", e.version);
            },
            [](const Header& e) { return fmt::format("reading the database header: {}", e.io_error); },
            [](const Integrity& e) { return fmt::format("database integrity check failed: {}", e.answer); },
        },
        value);
}

// out starts as Kind::ok, so a branch that forgot to set a kind would report a failed open as a
// success.
SchemaOutcome SchemaOutcome::from(const SchemaError& error) {
    SchemaOutcome out;
    std::visit(Overload{
                   [&](const SchemaError::Open& e) {
                       // "Not a database" reaches Open only from a keyed store
                       // (a plain one is damage): the stored key is wrong.
                       if (e.error.primary() == SQLITE_NOTADB) {
                           // Replaces the whole outcome, not just its kind; the return then keeps
                           // the general open_failed lines below from overwriting it.
                           out = at_rest::key_rejected_outcome();
                           return;
                       }
                       out.kind = Kind::open_failed;
                       out.detail = e.error.text();
                   },
                   [&](const SchemaError::Migration& e) {
                       out.kind = Kind::migration_failed;
                       out.detail = migration_text(e);
                   },
                   [&](const SchemaError::NewerThanSupported& e) {
                       out.kind = Kind::newer_than_supported;
                       out.on_disk = e.on_disk;
                       out.supported = e.supported;
                   },
                   [&](const SchemaError::InvalidVersion& e) {
                       // The rejected number, such as -1, survives only inside detail; on_disk
                       // stays 0 and is not written for this kind.
                       out.kind = Kind::open_failed;
                       out.detail = fmt::format("schema version {} is not a valid schema version", e.version);
                   },
                   [&](const SchemaError::Header& e) {
                       out.kind = Kind::open_failed;
                       out.detail = e.io_error;
                   },
                   [&](const SchemaError::Integrity& e) {
                       out.kind = Kind::corrupted;
                       out.detail = e.answer;
                   },
               },
               error.value);
    return out;
}

// Writes just the members that belong to the kind, so defaults such as on_disk = 0 do not leak
// into other outcomes. A kind without a case would give an empty object.
json::Value SchemaOutcome::to_json() const {
    json::Value v = json::Value::object();
    switch (kind) {
        case Kind::ok:
            v["kind"] = "ok";
            break;
        case Kind::corrupted:
            v["kind"] = "corrupted";
            v["detail"] = detail;
            break;
        case Kind::newer_than_supported:
            v["kind"] = "newer_than_supported";
            v["on_disk"] = on_disk;
            v["supported"] = supported;
            break;
        case Kind::migration_failed:
            v["kind"] = "migration_failed";
            v["detail"] = detail;
            break;
        case Kind::open_failed:
            v["kind"] = "open_failed";
            v["detail"] = detail;
            // Unset optionals are left out rather than written as null, so a reader has to test
            // for each member.
            if (code) v["code"] = *code;
            if (file) v["file"] = *file;
            if (found) v["found"] = *found;
            if (system_error) v["system_error"] = *system_error;
            break;
        case Kind::timed_out:
            v["kind"] = "timed_out";
            v["after_secs"] = after_secs;
            break;
    }
    return v;
}

}  // namespace tolvar::schema
