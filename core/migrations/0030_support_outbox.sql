-- Support messages wait in an outbox until they can be sent; a row that left
-- the outbox keeps no text. Sending one, and the local API that follows, are
-- new ledger purposes, so the network tables are rebuilt with the wider list.
-- The outbox is created only when absent, so the step can run again over a
-- schema that already holds it.

CREATE TABLE network_event_new (
    id TEXT PRIMARY KEY,
    at_ms INTEGER NOT NULL,
    session_id TEXT NOT NULL,
    host TEXT NOT NULL,
    redirect_hops INTEGER NOT NULL DEFAULT 0 CHECK (redirect_hops >= 0),
    purpose TEXT NOT NULL CHECK (purpose IN ('model_download', 'update_check', 'internet_search', 'cloud_provider', 'support_ticket', 'local_api')),
    category TEXT NOT NULL CHECK (category IN ('none', 'file_request', 'query_text', 'chat_text')),
    bytes_out INTEGER NOT NULL DEFAULT 0 CHECK (bytes_out >= 0),
    bytes_in INTEGER NOT NULL DEFAULT 0 CHECK (bytes_in >= 0),
    outcome TEXT NOT NULL CHECK (outcome IN ('allowed', 'denied', 'asked_and_confirmed')),
    detail TEXT,
    confirmed_text TEXT
);
INSERT INTO network_event_new (id, at_ms, session_id, host, redirect_hops, purpose, category, bytes_out, bytes_in, outcome, detail, confirmed_text) SELECT id, at_ms, session_id, host, redirect_hops, purpose, category, bytes_out, bytes_in, outcome, detail, confirmed_text FROM network_event;
DROP TABLE network_event;
ALTER TABLE network_event_new RENAME TO network_event;
CREATE INDEX network_event_at ON network_event (at_ms DESC);
CREATE INDEX network_event_session ON network_event (session_id);

CREATE TABLE network_grant_new (
    host TEXT NOT NULL,
    purpose TEXT NOT NULL CHECK (purpose IN ('model_download', 'update_check', 'internet_search', 'cloud_provider', 'support_ticket', 'local_api')),
    granted_ms INTEGER NOT NULL,
    PRIMARY KEY (host, purpose)
);
INSERT INTO network_grant_new (host, purpose, granted_ms) SELECT host, purpose, granted_ms FROM network_grant;
DROP TABLE network_grant;
ALTER TABLE network_grant_new RENAME TO network_grant;

CREATE TABLE network_purpose_mode_new (
    purpose TEXT PRIMARY KEY CHECK (purpose IN ('model_download', 'update_check', 'internet_search', 'cloud_provider', 'support_ticket', 'local_api')),
    mode TEXT NOT NULL CHECK (mode IN ('always_ask', 'ask_once', 'never_ask')),
    changed_ms INTEGER NOT NULL
);
INSERT INTO network_purpose_mode_new (purpose, mode, changed_ms) SELECT purpose, mode, changed_ms FROM network_purpose_mode;
DROP TABLE network_purpose_mode;
ALTER TABLE network_purpose_mode_new RENAME TO network_purpose_mode;

CREATE TABLE IF NOT EXISTS support_outbox (
    id TEXT PRIMARY KEY,
    created_ms INTEGER NOT NULL,
    topic TEXT NOT NULL CHECK (topic IN ('problem', 'question', 'other')),
    email TEXT,
    message TEXT,
    diagnostics TEXT,
    state TEXT NOT NULL CHECK (state IN ('queued', 'sent', 'discarded')),
    ticket_ref TEXT,
    attempts INTEGER NOT NULL DEFAULT 0 CHECK (attempts >= 0),
    problem TEXT CHECK (problem IS NULL OR problem IN ('offline', 'blocked', 'busy', 'rejected')),
    done_ms INTEGER,
    problem_reason TEXT,
    CHECK (state = 'queued' OR (email IS NULL AND message IS NULL AND diagnostics IS NULL AND problem_reason IS NULL)),
    CHECK (state != 'queued' OR (email IS NOT NULL AND message IS NOT NULL))
);
CREATE INDEX IF NOT EXISTS support_outbox_created ON support_outbox (created_ms);
