-- What masking did for one ledger row: counts and a flag, never the values or
-- the placeholder map. No foreign key: the row outlives a forgotten ledger row.

CREATE TABLE outbound_mask (
    ledger_event_id TEXT PRIMARY KEY,
    masked_items INTEGER NOT NULL DEFAULT 0 CHECK (masked_items >= 0),
    unmasked INTEGER NOT NULL DEFAULT 0 CHECK (unmasked IN (0, 1))
);
