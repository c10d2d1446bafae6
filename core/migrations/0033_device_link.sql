-- Paired devices are known by their key and role; a chat forwarded from a
-- device maps onto a local thread and goes with it. Using the link is a new
-- ledger purpose, so the network tables are rebuilt with the wider list.

CREATE TABLE device_link_peer (
    key TEXT NOT NULL CHECK (length(key) BETWEEN 16 AND 128),
    role TEXT NOT NULL CHECK (role IN ('client', 'server')),
    name TEXT NOT NULL CHECK (length(name) BETWEEN 1 AND 80),
    paired_at INTEGER NOT NULL,
    addr TEXT,
    PRIMARY KEY (key, role)
);

CREATE TABLE device_link_pref (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE device_link_chat (
    peer_key TEXT NOT NULL,
    peer_role TEXT NOT NULL DEFAULT 'client' CHECK (peer_role = 'client'),
    remote_chat TEXT NOT NULL CHECK (length(remote_chat) BETWEEN 1 AND 128),
    thread_id TEXT NOT NULL REFERENCES thread (id) ON DELETE CASCADE,
    PRIMARY KEY (peer_key, remote_chat),
    FOREIGN KEY (peer_key, peer_role) REFERENCES device_link_peer (key, role) ON DELETE CASCADE
);
CREATE INDEX idx_device_link_chat_thread ON device_link_chat (thread_id);

CREATE TABLE network_event_new (
    id TEXT PRIMARY KEY,
    at_ms INTEGER NOT NULL,
    session_id TEXT NOT NULL,
    host TEXT NOT NULL,
    redirect_hops INTEGER NOT NULL DEFAULT 0 CHECK (redirect_hops >= 0),
    purpose TEXT NOT NULL CHECK (purpose IN ('model_download', 'update_check', 'internet_search', 'cloud_provider', 'support_ticket', 'local_api', 'device_link')),
    category TEXT NOT NULL CHECK (category IN ('none', 'file_request', 'query_text', 'chat_text', 'own_devices')),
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
    purpose TEXT NOT NULL CHECK (purpose IN ('model_download', 'update_check', 'internet_search', 'cloud_provider', 'support_ticket', 'local_api', 'device_link')),
    granted_ms INTEGER NOT NULL,
    PRIMARY KEY (host, purpose)
);
INSERT INTO network_grant_new (host, purpose, granted_ms) SELECT host, purpose, granted_ms FROM network_grant;
DROP TABLE network_grant;
ALTER TABLE network_grant_new RENAME TO network_grant;

CREATE TABLE network_purpose_mode_new (
    purpose TEXT PRIMARY KEY CHECK (purpose IN ('model_download', 'update_check', 'internet_search', 'cloud_provider', 'support_ticket', 'local_api', 'device_link')),
    mode TEXT NOT NULL CHECK (mode IN ('always_ask', 'ask_once', 'never_ask')),
    changed_ms INTEGER NOT NULL
);
INSERT INTO network_purpose_mode_new (purpose, mode, changed_ms) SELECT purpose, mode, changed_ms FROM network_purpose_mode;
DROP TABLE network_purpose_mode;
ALTER TABLE network_purpose_mode_new RENAME TO network_purpose_mode;
