-- Versions of this device's rows that a peer refused, each named by the
-- change log position it was sent at: that version is never sent to that
-- peer again, while a later change of the row (a new position) travels.
CREATE TABLE sync_refused (
    peer TEXT NOT NULL,
    tbl TEXT NOT NULL,
    pk TEXT NOT NULL,
    seq INTEGER NOT NULL,
    PRIMARY KEY (peer, tbl, pk)
) WITHOUT ROWID;
