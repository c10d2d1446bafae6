-- Rows from another device that belong to a row not here yet (a message to
-- a thread that comes on a later page): kept aside, whole, and applied when
-- the row they wait for arrives, so none is stored as an orphan and none is
-- lost. held_at is when the first of them arrived, in Unix milliseconds.

CREATE TABLE sync_held (
    id INTEGER PRIMARY KEY,
    tbl TEXT NOT NULL,
    pk TEXT NOT NULL,
    peer TEXT NOT NULL,
    owner_tbl TEXT NOT NULL,
    owner_pk TEXT NOT NULL,
    row_json TEXT NOT NULL,
    held_at INTEGER NOT NULL
);
CREATE INDEX sync_held_owner ON sync_held (owner_tbl, owner_pk);
CREATE INDEX sync_held_age ON sync_held (held_at);
