-- Watched knowledge folders: files are known by their path and hash, so an
-- unchanged file is never embedded twice; passages carry their own vectors and
-- go with their file. The embedding choice is one row; no row means "fast".

CREATE TABLE knowledge_folder (
    id TEXT PRIMARY KEY NOT NULL,
    path TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    watching INTEGER NOT NULL CHECK (watching IN (0, 1)),
    gone INTEGER NOT NULL DEFAULT 0 CHECK (gone IN (0, 1)),
    added_at TEXT NOT NULL
);

CREATE TABLE knowledge_file (
    id TEXT PRIMARY KEY NOT NULL,
    folder_id TEXT NOT NULL REFERENCES knowledge_folder (id) ON DELETE CASCADE,
    rel_path TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    mtime_ms INTEGER NOT NULL,
    sha256 TEXT NOT NULL,
    indexed_at TEXT NOT NULL,
    UNIQUE (folder_id, rel_path)
);
CREATE INDEX idx_knowledge_file_folder ON knowledge_file (folder_id);

CREATE TABLE knowledge_passage (
    id TEXT PRIMARY KEY NOT NULL,
    file_id TEXT NOT NULL REFERENCES knowledge_file (id) ON DELETE CASCADE,
    ordinal INTEGER NOT NULL,
    text TEXT NOT NULL,
    context_prefix TEXT,
    model_id TEXT NOT NULL,
    vector BLOB NOT NULL
);
CREATE INDEX idx_knowledge_passage_file ON knowledge_passage (file_id);
CREATE INDEX idx_knowledge_passage_model ON knowledge_passage (model_id);

CREATE TABLE knowledge_embed_choice (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    model_id TEXT NOT NULL
);
