// Tx: one transaction of a store operation on the shared connection.
//
// A store operation that opens its own transaction is never called inside
// another: beginning while a transaction is open is refused (StorageFailure),
// so an outer transaction is never committed or rolled back by an inner one.
// An uncommitted Tx rolls back when it goes, and only if the connection is
// still inside a transaction (SQLite may already have rolled it back).
//
// An operation that writes begins immediate: a deferred one that reads first
// and then writes fails at once with "database is locked", without waiting,
// whenever another connection (the tool, the engine's) committed in between.
#pragma once

#include "core_error.h"
#include "db/sqlite.h"

namespace tolvar::db {

class Tx {
public:
    static Result<Tx> deferred(Connection& conn);   // "BEGIN DEFERRED"
    static Result<Tx> immediate(Connection& conn);  // "BEGIN IMMEDIATE"

    Result<> commit();

private:
    explicit Tx(Transaction inner) : inner_(std::move(inner)) {}
    static Result<Tx> begin(Connection& conn, std::string_view sql);
    Transaction inner_;
};

}  // namespace tolvar::db
