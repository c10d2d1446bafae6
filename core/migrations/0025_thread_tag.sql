-- Tags are compared by a lower-cased key so "Work" and "work" are one tag,
-- while the person's spelling is kept for display.

CREATE TABLE thread_tag (
    thread_id TEXT NOT NULL REFERENCES thread (id) ON DELETE CASCADE,
    tag TEXT NOT NULL CHECK (length(tag) BETWEEN 1 AND 32),
    tag_key TEXT NOT NULL CHECK (tag_key = lower(tag_key)),
    created_at TEXT NOT NULL,
    PRIMARY KEY (thread_id, tag_key)
);
CREATE INDEX idx_thread_tag_key ON thread_tag (tag_key);
