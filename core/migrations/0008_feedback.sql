-- Feedback works from counts and hashes on this device only: app starts and
-- abnormal exits decide when to ask, asked questions are kept as hashes, and
-- the draft, baseline and device label are single rows.

CREATE TABLE feedback_draft (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    question TEXT NOT NULL,
    task_choice TEXT,
    screenshot BLOB,
    updated_at TEXT NOT NULL
);

CREATE TABLE feedback_app_start (
    id TEXT PRIMARY KEY NOT NULL,
    started_at TEXT NOT NULL,
    local_date TEXT NOT NULL,
    clean_shutdown INTEGER NOT NULL CHECK (clean_shutdown IN (0, 1))
);

CREATE TABLE feedback_abnormal_exit (
    id TEXT PRIMARY KEY NOT NULL,
    reason TEXT NOT NULL CHECK (reason IN ('unclean_shutdown', 'interrupted_operation')),
    source_id TEXT NOT NULL,
    occurred_at TEXT NOT NULL,
    UNIQUE (reason, source_id)
);

CREATE TABLE feedback_ask (
    id TEXT PRIMARY KEY NOT NULL,
    asked_at TEXT NOT NULL,
    question_hash TEXT NOT NULL,
    abstained INTEGER NOT NULL CHECK (abstained IN (0, 1)),
    marked_wrong INTEGER NOT NULL CHECK (marked_wrong IN (0, 1))
);
CREATE INDEX idx_feedback_ask_asked_at ON feedback_ask (asked_at);

CREATE TABLE feedback_baseline (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    reset_at TEXT NOT NULL
);

CREATE TABLE feedback_device (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    label TEXT NOT NULL
);
