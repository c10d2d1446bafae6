-- The review screen wants to say what a run produced. Older runs never
-- counted, so their counts stay NULL rather than a guessed zero.

ALTER TABLE extraction_run ADD COLUMN candidates_written INTEGER;
ALTER TABLE extraction_run ADD COLUMN quarantined_written INTEGER;
ALTER TABLE extraction_run ADD COLUMN dropped_count INTEGER;
