-- A file whose text could not be had keeps the hash of the bytes that were
-- refused, so a later walk or event passes those same bytes over unread: a
-- PDF that took a minute to refuse is refused once, not on every walk. Its
-- reason says why: too_slow is a file whose reading passed its time.

CREATE TABLE knowledge_skip_new (
    folder_id TEXT NOT NULL REFERENCES knowledge_folder (id) ON DELETE CASCADE,
    rel_path TEXT NOT NULL,
    reason TEXT NOT NULL CHECK (reason IN ('not_read', 'not_a_file', 'too_large', 'unreadable', 'too_slow')),
    sha256 TEXT,
    PRIMARY KEY (folder_id, rel_path)
) WITHOUT ROWID;
INSERT INTO knowledge_skip_new (folder_id, rel_path, reason) SELECT folder_id, rel_path, reason FROM knowledge_skip;
DROP TABLE knowledge_skip;
ALTER TABLE knowledge_skip_new RENAME TO knowledge_skip;
