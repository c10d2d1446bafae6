-- A request that never left this computer (no connection could be made) is
-- kept in the ledger as tried and not connected, with nothing sent, so the
-- outcomes widen and the network table is rebuilt.

CREATE TABLE network_event_new (
    id TEXT PRIMARY KEY,
    at_ms INTEGER NOT NULL,
    session_id TEXT NOT NULL,
    host TEXT NOT NULL,
    redirect_hops INTEGER NOT NULL DEFAULT 0 CHECK (redirect_hops >= 0),
    purpose TEXT NOT NULL CHECK (purpose IN ('model_download', 'update_check', 'internet_search', 'cloud_provider', 'support_ticket', 'local_api', 'device_link', 'device_sync', 'mcp_server', 'openapi_call', 'code_call', 'web_search', 'page_fetch', 'connections', 'schedules', 'webhook', 'crash_report')),
    category TEXT NOT NULL CHECK (category IN ('none', 'file_request', 'query_text', 'chat_text', 'tool_call', 'event_notice', 'own_devices')),
    bytes_out INTEGER NOT NULL DEFAULT 0 CHECK (bytes_out >= 0),
    bytes_in INTEGER NOT NULL DEFAULT 0 CHECK (bytes_in >= 0),
    outcome TEXT NOT NULL CHECK (outcome IN ('allowed', 'denied', 'asked_and_confirmed', 'not_connected')),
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
