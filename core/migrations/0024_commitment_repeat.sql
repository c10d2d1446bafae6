-- Repeating commitments: additive only (two nullable columns and a partial
-- index), so no existing row changes and an older build still reads them.

ALTER TABLE commitment ADD COLUMN repeat TEXT CHECK (repeat IS NULL OR repeat IN ('daily', 'weekly', 'monthly') OR repeat LIKE 'weekdays:%');
ALTER TABLE commitment ADD COLUMN series_id TEXT;
CREATE INDEX commitment_series ON commitment (series_id) WHERE series_id IS NOT NULL;
