-- A request id that arrives twice must not write twice: the first outcome
-- is kept under (request id, operation) and a repeat answers from it.

CREATE TABLE request_outcome (
    request_id TEXT NOT NULL,
    operation TEXT NOT NULL,
    outcome TEXT NOT NULL CHECK (outcome IN ('success', 'tier1_rejected')),
    result_id TEXT,
    reject_class TEXT,
    created_at TEXT NOT NULL,
    PRIMARY KEY (request_id, operation)
);
