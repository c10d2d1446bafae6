-- Beside the digest of the text an item was refused for, the digest of the
-- text the item holds now: the refusals that still stand are counted by
-- comparing the two, without reading or hashing a text. Kept with the
-- refusal; a text changed in place clears it, and a row without it (kept
-- by an earlier build, or whose text changed) gets it the next time the
-- refusals are counted, once.
ALTER TABLE embedding_refusal ADD COLUMN text_sha256 TEXT;

CREATE TRIGGER IF NOT EXISTS embedding_refusal_memory_text AFTER UPDATE OF content ON memory_version
WHEN OLD.content IS NOT NEW.content
BEGIN
    UPDATE embedding_refusal SET text_sha256 = NULL WHERE version_id = NEW.id;
END;

CREATE TRIGGER IF NOT EXISTS embedding_refusal_passage_text AFTER UPDATE OF text ON document_passage
WHEN OLD.text IS NOT NEW.text
BEGIN
    UPDATE embedding_refusal SET text_sha256 = NULL WHERE passage_n = NEW.n;
END;
