-- Candidates learn which kind of memory they would become. Older rows hold
-- NULL, read as sourced_fact, which is all they could ever be.

ALTER TABLE candidate ADD COLUMN kind TEXT CHECK (kind IN ('preference', 'assertion', 'sourced_fact'));
