-- The passages' keyword index now follows document_passage through
-- triggers, as memory_search and thread_fts follow theirs, so a passage
-- written by any writer (an ingest, a paired device, a restore) is indexed
-- and taken out by the same statements. A passage that arrived from a
-- paired device before this was never put in the index, and an external
-- content index asked to forget a text it never had reports itself
-- damaged, so the index is rebuilt once from the passages held (a store
-- with none keeps its empty index as a new store makes it). A store whose
-- version was set back replays this and finds the triggers there.

CREATE TRIGGER IF NOT EXISTS document_passage_search_ai AFTER INSERT ON document_passage BEGIN
    INSERT INTO document_search (rowid, text) VALUES (new.n, new.text);
END;
CREATE TRIGGER IF NOT EXISTS document_passage_search_ad AFTER DELETE ON document_passage BEGIN
    INSERT INTO document_search (document_search, rowid, text) VALUES ('delete', old.n, old.text);
END;
CREATE TRIGGER IF NOT EXISTS document_passage_search_au AFTER UPDATE OF n, text ON document_passage BEGIN
    INSERT INTO document_search (document_search, rowid, text) VALUES ('delete', old.n, old.text);
    INSERT INTO document_search (rowid, text) VALUES (new.n, new.text);
END;

INSERT INTO document_search (document_search) SELECT 'rebuild' WHERE EXISTS (SELECT 1 FROM document_passage);
