-- Which memory helped answer which message, so a memory can show where it was
-- used. No foreign key to memory: the usage rows are cleared by Forget itself,
-- and they go with their message by cascade.

CREATE TABLE memory_usage (
    memory_id TEXT NOT NULL,
    message_id TEXT NOT NULL REFERENCES message (id) ON DELETE CASCADE,
    question_snippet TEXT NOT NULL,
    used_at_ms INTEGER NOT NULL,
    PRIMARY KEY (memory_id, message_id)
);
CREATE INDEX memory_usage_recent ON memory_usage (memory_id, used_at_ms DESC);
CREATE INDEX memory_usage_message ON memory_usage (message_id);
