-- The lanes of this device's rows left out of what a peer was sent, since
-- that peer's build did not name them in its Hello: when it names one, the
-- row is entered in the change log again, so it travels to it whole.
CREATE TABLE IF NOT EXISTS sync_withheld (
    peer TEXT NOT NULL,
    tbl TEXT NOT NULL,
    pk TEXT NOT NULL,
    lane TEXT NOT NULL,
    PRIMARY KEY (peer, tbl, pk, lane)
) WITHOUT ROWID;
