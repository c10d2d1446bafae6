-- Sync keeps stamps, tombstones and a change log beside the synced tables,
-- never a copy of their content. Everything is created empty; enabling sync
-- fills the single rows and the two message columns that record how a branch
-- was authored.

CREATE TABLE sync_self (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    device_id TEXT NOT NULL,
    epoch INTEGER NOT NULL DEFAULT 1,
    created_ms INTEGER NOT NULL
);

CREATE TABLE sync_clock (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    hlc INTEGER NOT NULL
);

CREATE TABLE sync_ctx (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    applying INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE sync_meta (
    tbl TEXT NOT NULL,
    pk TEXT NOT NULL,
    lane TEXT NOT NULL,
    hlc INTEGER NOT NULL,
    dev TEXT NOT NULL,
    PRIMARY KEY (tbl, pk, lane)
) WITHOUT ROWID;

CREATE TABLE sync_tomb (
    tbl TEXT NOT NULL,
    pk TEXT NOT NULL,
    hlc INTEGER NOT NULL,
    dev TEXT NOT NULL,
    deleted_ms INTEGER NOT NULL,
    PRIMARY KEY (tbl, pk)
) WITHOUT ROWID;

CREATE TABLE sync_log (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    tbl TEXT NOT NULL,
    pk TEXT NOT NULL,
    origin TEXT NOT NULL,
    from_peer TEXT,
    UNIQUE (tbl, pk)
);

CREATE TABLE sync_peer (
    peer_key TEXT PRIMARY KEY,
    device_id TEXT,
    name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 80),
    kind TEXT,
    role TEXT CHECK (role IS NULL OR role IN ('client', 'server')),
    allow INTEGER NOT NULL DEFAULT 0 CHECK (allow IN (0, 1)),
    peer_allows INTEGER NOT NULL DEFAULT 0 CHECK (peer_allows IN (0, 1)),
    want INTEGER NOT NULL DEFAULT 0,
    key_state TEXT NOT NULL DEFAULT 'none' CHECK (key_state IN ('none', 'asked', 'old', 'offered', 'prompted', 'accepted', 'shared', 'declined')),
    pending_offer TEXT,
    offer_expires_ms INTEGER,
    pulled_seq INTEGER NOT NULL DEFAULT 0,
    pushed_seq INTEGER NOT NULL DEFAULT 0,
    first_sync_ms INTEGER,
    last_ok_ms INTEGER,
    last_error TEXT,
    paused INTEGER NOT NULL DEFAULT 0,
    check_requested_ms INTEGER,
    created_ms INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE sync_blob (
    peer_key TEXT NOT NULL,
    kind TEXT NOT NULL,
    owner_id TEXT NOT NULL,
    rel TEXT NOT NULL,
    size INTEGER NOT NULL,
    sha256 TEXT NOT NULL,
    have INTEGER NOT NULL DEFAULT 0,
    state TEXT NOT NULL CHECK (state IN ('wanted', 'partial', 'done', 'failed', 'on_demand')),
    PRIMARY KEY (kind, owner_id, rel)
);

ALTER TABLE message ADD COLUMN authored_parent_id TEXT;
ALTER TABLE message ADD COLUMN fork TEXT CHECK (fork IS NULL OR fork IN ('edit', 'regenerate'));
