-- Each step leaves a store it already ran on as it was.

-- A document's keyword index follows its passages by triggers, as the
-- memories' index does, so passages that arrive from a paired device are
-- found and forgotten there too: only the writer that read the file indexed
-- them, and forgetting one it never indexed failed as a damaged store. Built
-- again from the passages held, wherever they came from.
CREATE TRIGGER IF NOT EXISTS document_passage_ai AFTER INSERT ON document_passage BEGIN
    INSERT INTO document_search (rowid, text) VALUES (new.n, new.text);
END;
CREATE TRIGGER IF NOT EXISTS document_passage_ad AFTER DELETE ON document_passage BEGIN
    INSERT INTO document_search (document_search, rowid, text) VALUES ('delete', old.n, old.text);
END;
CREATE TRIGGER IF NOT EXISTS document_passage_au AFTER UPDATE OF n, text ON document_passage BEGIN
    INSERT INTO document_search (document_search, rowid, text) VALUES ('delete', old.n, old.text);
    INSERT INTO document_search (rowid, text) VALUES (new.n, new.text);
END;
INSERT INTO document_search (document_search) SELECT 'rebuild' WHERE EXISTS (SELECT 1 FROM document_passage);
