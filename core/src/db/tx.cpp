#include "db/tx.h"

namespace tolvar::db {

Result<Tx> Tx::begin(Connection& conn, std::string_view sql) {
    if (!conn.autocommit()) return std::unexpected(CoreError::storage("cannot start a transaction within a transaction"));
    auto inner = Transaction::begin(conn, sql);
    if (!inner) return std::unexpected(CoreError::from_sqlite(inner.error()));
    return Tx(std::move(*inner));
}

Result<Tx> Tx::deferred(Connection& conn) { return begin(conn, "BEGIN DEFERRED"); }
Result<Tx> Tx::immediate(Connection& conn) { return begin(conn, "BEGIN IMMEDIATE"); }

Result<> Tx::commit() {
    if (auto r = inner_.commit(); !r) return std::unexpected(CoreError::from_sqlite(r.error()));
    return {};
}

}  // namespace tolvar::db
