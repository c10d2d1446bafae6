-- Traffic with the person's own devices gets a category of its own, ahead of
-- the device link, so a receipt never lists it as data sent to a third party.

CREATE TABLE network_event_new (
    id TEXT PRIMARY KEY,
    at_ms INTEGER NOT NULL,
    session_id TEXT NOT NULL,
    host TEXT NOT NULL,
    redirect_hops INTEGER NOT NULL DEFAULT 0 CHECK (redirect_hops >= 0),
    purpose TEXT NOT NULL CHECK (purpose IN ('model_download', 'update_check', 'internet_search', 'cloud_provider', 'support_ticket', 'local_api')),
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
