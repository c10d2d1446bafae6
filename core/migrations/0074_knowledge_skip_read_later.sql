-- A file whose reading ended for a reason outside its bytes (the computer too
-- busy, its reader stopped or missing) is read again by the next walk or
-- event: read_later counts it as waiting, never as a file that could not be read.

CREATE TABLE knowledge_skip_new (
    folder_id TEXT NOT NULL REFERENCES knowledge_folder (id) ON DELETE CASCADE,
    rel_path TEXT NOT NULL,
    reason TEXT NOT NULL CHECK (reason IN ('not_read', 'not_a_file', 'too_large', 'unreadable', 'too_slow', 'read_later')),
    sha256 TEXT,
    PRIMARY KEY (folder_id, rel_path)
) WITHOUT ROWID;
INSERT INTO knowledge_skip_new (folder_id, rel_path, reason, sha256)
    SELECT folder_id, rel_path, reason, sha256 FROM knowledge_skip;
DROP TABLE knowledge_skip;
ALTER TABLE knowledge_skip_new RENAME TO knowledge_skip;
CREATE INDEX knowledge_skip_by_bytes ON knowledge_skip (sha256) WHERE sha256 IS NOT NULL;
