-- The commitments a correction affects are fixed when the correction is
-- saved, so a later review sees the same list even after more edits.

CREATE TABLE correction_affected_commitment (
    correction_id TEXT NOT NULL REFERENCES correction_event (id),
    commitment_id TEXT NOT NULL REFERENCES commitment (id),
    PRIMARY KEY (correction_id, commitment_id)
);
CREATE INDEX idx_correction_affected_commitment_correction ON correction_affected_commitment (correction_id);
