-- The entries of a knowledge folder that were not indexed, by name and why,
-- so the folder's row can say how many and for what reason, and a change to
-- one name (a FIFO planted, a file shrunk to size) corrects its own row:
-- not_read is a kind that is not read or a file past the walk's bound,
-- not_a_file a FIFO, socket or device at the name.

CREATE TABLE knowledge_skip (
    folder_id TEXT NOT NULL REFERENCES knowledge_folder (id) ON DELETE CASCADE,
    rel_path TEXT NOT NULL,
    reason TEXT NOT NULL CHECK (reason IN ('not_read', 'not_a_file', 'too_large', 'unreadable')),
    PRIMARY KEY (folder_id, rel_path)
) WITHOUT ROWID;
