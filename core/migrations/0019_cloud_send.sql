-- A reply from a chat server off the device is labelled with where it came
-- from. What was sent with it is recorded as sizes and hashes only, never the
-- text, so the person can audit a send without the log becoming a copy.

ALTER TABLE message ADD COLUMN model_label TEXT;
ALTER TABLE message ADD COLUMN notice_kind TEXT;
ALTER TABLE message ADD COLUMN notice_text TEXT;

CREATE TABLE cloud_send (
    message_id TEXT PRIMARY KEY REFERENCES message (id) ON DELETE CASCADE,
    ledger_event_id TEXT NOT NULL,
    provider_id TEXT NOT NULL,
    host TEXT NOT NULL,
    model TEXT NOT NULL,
    at_ms INTEGER NOT NULL,
    bytes_out INTEGER NOT NULL DEFAULT 0 CHECK (bytes_out >= 0),
    bytes_in INTEGER NOT NULL DEFAULT 0 CHECK (bytes_in >= 0),
    system_bytes INTEGER NOT NULL CHECK (system_bytes >= 0),
    system_hash TEXT NOT NULL,
    system_version TEXT,
    profile_sent INTEGER NOT NULL CHECK (profile_sent IN (0, 1)),
    profile_bytes INTEGER NOT NULL DEFAULT 0 CHECK (profile_bytes >= 0),
    profile_hash TEXT,
    private_held_back INTEGER NOT NULL DEFAULT 0 CHECK (private_held_back >= 0),
    history_turn_ids TEXT NOT NULL DEFAULT '[]',
    history_tokens INTEGER NOT NULL DEFAULT 0 CHECK (history_tokens >= 0),
    withheld_turn_ids TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX cloud_send_ledger ON cloud_send (ledger_event_id);

CREATE TABLE cloud_send_memory (
    message_id TEXT NOT NULL REFERENCES cloud_send (message_id) ON DELETE CASCADE,
    memory_id TEXT NOT NULL,
    version_id TEXT NOT NULL,
    bytes INTEGER NOT NULL CHECK (bytes >= 0),
    hash TEXT NOT NULL,
    PRIMARY KEY (message_id, memory_id)
);
CREATE INDEX cloud_send_memory_by_memory ON cloud_send_memory (memory_id);
