-- A memory's wording, correction or proposal stored before the shown-text
-- rule held it may carry a direction control or another character that
-- draws nothing, which every peer now refuses. The upgrade makes such text
-- shown in code, by the rule itself (memory::make_stored_text_shown), after
-- the steps.
--
-- A version of a row kept from a peer keeps why: the peer's refusal, or
-- this device's own (text that is not UTF-8, which no writer can send), so
-- every later session still names it while it stands. A peer's row refused
-- here is kept by name too, until a later version of it is taken.

CREATE TABLE sync_refused_new (
    peer TEXT NOT NULL,
    tbl TEXT NOT NULL,
    pk TEXT NOT NULL,
    seq INTEGER NOT NULL,
    reason TEXT NOT NULL DEFAULT '',
    kept_here INTEGER NOT NULL DEFAULT 0 CHECK (kept_here IN (0, 1)),
    PRIMARY KEY (peer, tbl, pk)
) WITHOUT ROWID;
INSERT INTO sync_refused_new (peer, tbl, pk, seq) SELECT peer, tbl, pk, seq FROM sync_refused;
DROP TABLE sync_refused;
ALTER TABLE sync_refused_new RENAME TO sync_refused;

CREATE TABLE IF NOT EXISTS sync_refused_here (
    peer TEXT NOT NULL,
    tbl TEXT NOT NULL,
    pk TEXT NOT NULL,
    reason TEXT NOT NULL,
    PRIMARY KEY (peer, tbl, pk)
) WITHOUT ROWID;
