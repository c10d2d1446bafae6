-- When a correction touches what a commitment relied on, the person decides
-- per commitment; the decision is kept so the question is not asked again.

CREATE TABLE consequence_item (
    correction_id TEXT NOT NULL REFERENCES correction_event (id),
    commitment_id TEXT NOT NULL REFERENCES commitment (id),
    decision TEXT NOT NULL CHECK (decision IN ('approved', 'declined', 'deferred', 'already_happened')),
    not_related INTEGER NOT NULL DEFAULT 0 CHECK (not_related IN (0, 1)),
    decided_at TEXT NOT NULL,
    PRIMARY KEY (correction_id, commitment_id)
);
CREATE INDEX idx_consequence_item_correction ON consequence_item (correction_id);
