-- Schedules run on this device only. A claim per occurrence makes sure two
-- windows or a restart never run the same occurrence twice; runs keep their
-- lines for the person to read.

CREATE TABLE schedule (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    expression TEXT NOT NULL,
    action TEXT NOT NULL CHECK (action IN ('morning_brief', 'what_is_due')),
    enabled INTEGER NOT NULL CHECK (enabled IN (0, 1)),
    built_in INTEGER NOT NULL DEFAULT 0 CHECK (built_in IN (0, 1)),
    enabled_at TEXT NOT NULL,
    created_at TEXT NOT NULL
);

CREATE TABLE schedule_claim (
    schedule_id TEXT NOT NULL REFERENCES schedule (id) ON DELETE CASCADE,
    occurrence_at TEXT NOT NULL,
    claimed_at TEXT NOT NULL,
    PRIMARY KEY (schedule_id, occurrence_at)
);

CREATE TABLE schedule_run (
    id TEXT PRIMARY KEY NOT NULL,
    schedule_id TEXT NOT NULL REFERENCES schedule (id) ON DELETE CASCADE,
    occurrence_at TEXT NOT NULL,
    started_at TEXT NOT NULL,
    finished_at TEXT,
    outcome TEXT NOT NULL CHECK (outcome IN ('running', 'done', 'nothing_due', 'not_run', 'stopped')),
    lines TEXT NOT NULL,
    caught_up INTEGER NOT NULL CHECK (caught_up IN (0, 1))
);
CREATE INDEX schedule_run_started ON schedule_run (started_at DESC);
