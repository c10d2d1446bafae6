-- Beside the digest of the text an item was refused for, the digest of the
-- text the item holds now: the refusals that still stand are counted by
-- comparing the two, without reading or hashing a text. Kept with the
-- refusal; a text changed in place clears it, and a row without it (kept
-- by an earlier build, or whose text changed) gets it the next time the
-- refusals are counted, once. The table is made again so that the step
-- may run again over a store that has it.

DROP TRIGGER IF EXISTS embedding_refusal_memory_text;
DROP TRIGGER IF EXISTS embedding_refusal_passage_text;

CREATE TABLE embedding_refusal_new (
    version_id TEXT REFERENCES memory_version (id) ON DELETE CASCADE,
    passage_n INTEGER REFERENCES document_passage (n) ON DELETE CASCADE,
    knowledge_passage_id TEXT REFERENCES knowledge_passage (id) ON DELETE CASCADE,
    model_id TEXT NOT NULL,
    sha256 TEXT NOT NULL,
    text_sha256 TEXT,
    CHECK ((version_id IS NOT NULL) + (passage_n IS NOT NULL) + (knowledge_passage_id IS NOT NULL) = 1)
);
INSERT INTO embedding_refusal_new (version_id, passage_n, knowledge_passage_id, model_id, sha256)
    SELECT version_id, passage_n, knowledge_passage_id, model_id, sha256 FROM embedding_refusal;
DROP TABLE embedding_refusal;
ALTER TABLE embedding_refusal_new RENAME TO embedding_refusal;
CREATE UNIQUE INDEX IF NOT EXISTS embedding_refusal_memory ON embedding_refusal (version_id, model_id) WHERE version_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS embedding_refusal_passage ON embedding_refusal (passage_n, model_id) WHERE passage_n IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS embedding_refusal_knowledge ON embedding_refusal (knowledge_passage_id, model_id)
    WHERE knowledge_passage_id IS NOT NULL;

CREATE TRIGGER embedding_refusal_memory_text AFTER UPDATE OF content ON memory_version
WHEN OLD.content IS NOT NEW.content
BEGIN
    UPDATE embedding_refusal SET text_sha256 = NULL WHERE version_id = NEW.id;
END;

CREATE TRIGGER embedding_refusal_passage_text AFTER UPDATE OF text ON document_passage
WHEN OLD.text IS NOT NEW.text
BEGIN
    UPDATE embedding_refusal SET text_sha256 = NULL WHERE passage_n = NEW.n;
END;
