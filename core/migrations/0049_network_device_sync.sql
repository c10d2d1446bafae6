-- Sync sessions with the person's own devices are ledger rows with strict
-- row rules: always the own-devices category, a host that names a device key
-- and never an address, no search text, and one of a few fixed details.
-- The NOT NULL test is written out because a CHECK passes on NULL.

CREATE TABLE network_event_new (
    id TEXT PRIMARY KEY,
    at_ms INTEGER NOT NULL,
    session_id TEXT NOT NULL,
    host TEXT NOT NULL,
    redirect_hops INTEGER NOT NULL DEFAULT 0 CHECK (redirect_hops >= 0),
    purpose TEXT NOT NULL CHECK (purpose IN ('model_download', 'update_check', 'internet_search', 'cloud_provider', 'support_ticket', 'local_api', 'device_link', 'device_sync', 'mcp_server', 'web_search', 'page_fetch', 'webhook')),
    category TEXT NOT NULL CHECK (category IN ('none', 'file_request', 'query_text', 'chat_text', 'tool_call', 'event_notice', 'own_devices')),
    bytes_out INTEGER NOT NULL DEFAULT 0 CHECK (bytes_out >= 0),
    bytes_in INTEGER NOT NULL DEFAULT 0 CHECK (bytes_in >= 0),
    outcome TEXT NOT NULL CHECK (outcome IN ('allowed', 'denied', 'asked_and_confirmed')),
    detail TEXT,
    confirmed_text TEXT,
    CHECK (purpose != 'device_sync' OR (
        category = 'own_devices'
        AND lower(host) GLOB 'device:[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]'
        AND confirmed_text IS NULL
        AND detail IS NOT NULL
        AND detail IN ('chats and memory', 'files', 'forgets only', 'device not paired', 'sync off', 'clock off')))
);
INSERT INTO network_event_new (id, at_ms, session_id, host, redirect_hops, purpose, category, bytes_out, bytes_in, outcome, detail, confirmed_text) SELECT id, at_ms, session_id, host, redirect_hops, purpose, category, bytes_out, bytes_in, outcome, detail, confirmed_text FROM network_event;
DROP TABLE network_event;
ALTER TABLE network_event_new RENAME TO network_event;
CREATE INDEX network_event_at ON network_event (at_ms DESC);
CREATE INDEX network_event_session ON network_event (session_id);

CREATE TABLE network_grant_new (
    host TEXT NOT NULL,
    purpose TEXT NOT NULL CHECK (purpose IN ('model_download', 'update_check', 'internet_search', 'cloud_provider', 'support_ticket', 'local_api', 'device_link', 'device_sync', 'mcp_server', 'web_search', 'page_fetch', 'webhook')),
    granted_ms INTEGER NOT NULL,
    PRIMARY KEY (host, purpose)
);
INSERT INTO network_grant_new (host, purpose, granted_ms) SELECT host, purpose, granted_ms FROM network_grant;
DROP TABLE network_grant;
ALTER TABLE network_grant_new RENAME TO network_grant;

CREATE TABLE network_purpose_mode_new (
    purpose TEXT PRIMARY KEY CHECK (purpose IN ('model_download', 'update_check', 'internet_search', 'cloud_provider', 'support_ticket', 'local_api', 'device_link', 'device_sync', 'mcp_server', 'web_search', 'page_fetch', 'webhook')),
    mode TEXT NOT NULL CHECK (mode IN ('always_ask', 'ask_once', 'never_ask')),
    changed_ms INTEGER NOT NULL
);
INSERT INTO network_purpose_mode_new (purpose, mode, changed_ms) SELECT purpose, mode, changed_ms FROM network_purpose_mode;
DROP TABLE network_purpose_mode;
ALTER TABLE network_purpose_mode_new RENAME TO network_purpose_mode;
