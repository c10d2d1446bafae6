-- Every tool call the model makes is recorded with its effect, approval and
-- outcome, so the person can see afterwards what was done on their behalf.

CREATE TABLE tool_action (
    id TEXT PRIMARY KEY,
    thread_id TEXT NOT NULL REFERENCES thread (id) ON DELETE CASCADE,
    message_id TEXT,
    call_id TEXT NOT NULL,
    tool TEXT NOT NULL,
    title TEXT NOT NULL,
    source TEXT NOT NULL,
    effect TEXT NOT NULL CHECK (effect IN ('info', 'read', 'write')),
    summary TEXT NOT NULL,
    arguments TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('awaiting_approval', 'approved', 'denied', 'succeeded', 'failed')),
    approved_by TEXT CHECK (approved_by IN ('not_needed', 'person', 'conversation')),
    result_summary TEXT,
    created_ms INTEGER NOT NULL,
    decided_ms INTEGER,
    finished_ms INTEGER
);
CREATE INDEX tool_action_by_time ON tool_action (created_ms DESC);
CREATE INDEX tool_action_by_thread ON tool_action (thread_id, created_ms);
