-- Commitments a correction could not check (they still rely on an earlier
-- version that was kept) are listed with the cause instead of dropped.

CREATE TABLE correction_unchecked_commitment (
    correction_id TEXT NOT NULL REFERENCES correction_event (id),
    commitment_id TEXT NOT NULL REFERENCES commitment (id),
    cause TEXT NOT NULL CHECK (cause IN ('earlier_version_kept')),
    PRIMARY KEY (correction_id, commitment_id)
);
CREATE INDEX idx_correction_unchecked_commitment_correction ON correction_unchecked_commitment (correction_id);
