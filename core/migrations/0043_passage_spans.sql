-- Passages remember where they sit in their document, so a cited answer can
-- point at the exact span; vectors follow their passage. Replies record which
-- document passages they drew on.

ALTER TABLE document_passage ADD COLUMN char_start INTEGER NOT NULL DEFAULT 0;
ALTER TABLE document_passage ADD COLUMN char_end INTEGER NOT NULL DEFAULT 0;

CREATE TABLE document_passage_vector (
    passage_n INTEGER PRIMARY KEY NOT NULL REFERENCES document_passage (n) ON DELETE CASCADE,
    model_id TEXT NOT NULL,
    vector BLOB NOT NULL,
    embedded_at TEXT NOT NULL
);
CREATE INDEX idx_document_passage_vector_model ON document_passage_vector (model_id);

ALTER TABLE message ADD COLUMN document_sources_json TEXT NOT NULL DEFAULT '[]';
