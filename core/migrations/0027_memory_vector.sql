-- One embedding per memory version, so a correction gets a fresh vector and
-- the old one goes with its version. The vector's length is the model's
-- business, not the table's.

CREATE TABLE memory_vector (
    version_id TEXT PRIMARY KEY NOT NULL REFERENCES memory_version (id) ON DELETE CASCADE,
    memory_id TEXT NOT NULL REFERENCES memory (id) ON DELETE CASCADE,
    model_id TEXT NOT NULL,
    vector BLOB NOT NULL,
    embedded_at TEXT NOT NULL
);
CREATE INDEX idx_memory_vector_model ON memory_vector (model_id);
CREATE INDEX idx_memory_vector_memory ON memory_vector (memory_id);
