-- Memories learn when their fact held and when it was learned, and where the
-- current wording came from; existing rows are filled from what they already
-- know, and triggers keep new rows in step so no writer has to.
-- Documents are split into passages with their own keyword index; passages
-- are written and deleted explicitly (no triggers), keyed on an integer n that
-- a vacuum cannot renumber. Both start empty, and an upgrade checks that they
-- are, since no passage can be derived from what an older store holds.

ALTER TABLE memory ADD COLUMN valid_from TEXT;
ALTER TABLE memory ADD COLUMN valid_to TEXT;
ALTER TABLE memory ADD COLUMN recorded_at TEXT;
ALTER TABLE memory ADD COLUMN superseded_by TEXT REFERENCES memory (id);
ALTER TABLE memory ADD COLUMN source TEXT;

UPDATE memory SET
    recorded_at = created_at,
    valid_from = min(created_at, coalesce(
        (SELECT v.effective_from FROM memory_version v WHERE v.id = memory.current_version_id), created_at)),
    source = (SELECT v.origin_kind FROM memory_version v WHERE v.id = memory.current_version_id);

CREATE TRIGGER memory_time_defaults AFTER INSERT ON memory
WHEN NEW.recorded_at IS NULL OR NEW.valid_from IS NULL BEGIN
    UPDATE memory SET recorded_at = coalesce(NEW.recorded_at, NEW.created_at),
                      valid_from = coalesce(NEW.valid_from, NEW.created_at)
    WHERE id = NEW.id;
END;
CREATE TRIGGER memory_source_follows_version_update AFTER UPDATE OF current_version_id ON memory
WHEN NEW.current_version_id IS NOT NULL BEGIN
    UPDATE memory SET source = (SELECT origin_kind FROM memory_version WHERE id = NEW.current_version_id)
    WHERE id = NEW.id;
END;
CREATE TRIGGER memory_source_follows_version_insert AFTER INSERT ON memory
WHEN NEW.current_version_id IS NOT NULL BEGIN
    UPDATE memory SET source = (SELECT origin_kind FROM memory_version WHERE id = NEW.current_version_id)
    WHERE id = NEW.id;
END;

CREATE TABLE document_passage (
    n INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    source_document_id TEXT NOT NULL REFERENCES source_document (id) ON DELETE CASCADE,
    ordinal INTEGER NOT NULL,
    text TEXT NOT NULL,
    created_at TEXT NOT NULL
);
CREATE INDEX idx_document_passage_source ON document_passage (source_document_id, ordinal);

CREATE VIRTUAL TABLE document_search USING fts5(text, content='document_passage', content_rowid='n');
