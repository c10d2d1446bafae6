-- The support outbox: a message waits here, with its texts, until it has
-- left or the person gives it up; after that only its topic, times and
-- state stay, for the hourly limit, until the next message prunes them.
-- Made only when absent, so the step can run over a store that has it.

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
    CHECK (state <> 'queued' OR (email IS NOT NULL AND message IS NOT NULL))
);

CREATE INDEX IF NOT EXISTS support_outbox_created ON support_outbox (created_ms);
