-- Every connection the app makes is a row of the ledger; grants and
-- per-purpose modes hold what the person decided. Purposes and categories are
-- CHECKed lists, so a new one means rebuilding these tables in a later
-- migration. records_start_ms marks the install moment: the ledger can say
-- from when its records run without guessing about anything earlier.

CREATE TABLE network_event (
    id TEXT PRIMARY KEY,
    at_ms INTEGER NOT NULL,
    session_id TEXT NOT NULL,
    host TEXT NOT NULL,
    redirect_hops INTEGER NOT NULL DEFAULT 0 CHECK (redirect_hops >= 0),
    purpose TEXT NOT NULL CHECK (purpose IN ('model_download', 'update_check', 'internet_search', 'cloud_provider')),
    category TEXT NOT NULL CHECK (category IN ('none', 'file_request', 'query_text')),
    bytes_out INTEGER NOT NULL DEFAULT 0 CHECK (bytes_out >= 0),
    bytes_in INTEGER NOT NULL DEFAULT 0 CHECK (bytes_in >= 0),
    outcome TEXT NOT NULL CHECK (outcome IN ('allowed', 'denied', 'asked_and_confirmed')),
    detail TEXT,
    confirmed_text TEXT
);

CREATE INDEX network_event_at ON network_event (at_ms DESC);
CREATE INDEX network_event_session ON network_event (session_id);

CREATE TABLE network_grant (
    host TEXT NOT NULL,
    purpose TEXT NOT NULL CHECK (purpose IN ('model_download', 'update_check', 'internet_search', 'cloud_provider')),
    granted_ms INTEGER NOT NULL,
    PRIMARY KEY (host, purpose)
);

CREATE TABLE network_purpose_mode (
    purpose TEXT PRIMARY KEY CHECK (purpose IN ('model_download', 'update_check', 'internet_search', 'cloud_provider')),
    mode TEXT NOT NULL CHECK (mode IN ('always_ask', 'ask_once', 'never_ask')),
    changed_ms INTEGER NOT NULL
);

CREATE TABLE network_pref (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

INSERT INTO network_pref (key, value) VALUES ('records_start_ms', strftime('%s', 'now') || '000');
