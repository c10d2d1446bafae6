-- Keyword search over memory wordings. The index holds no copy of the text
-- (external content) and follows memory_version through triggers, so no
-- writer has to remember it. It is filled once from the versions already
-- there: an external-content index only knows rows written after it exists,
-- and updating a row it never saw would corrupt it.

CREATE VIRTUAL TABLE memory_search USING fts5(content, content='memory_version', content_rowid='rowid');

INSERT INTO memory_search (rowid, content) SELECT rowid, content FROM memory_version;

CREATE TRIGGER memory_version_ai AFTER INSERT ON memory_version BEGIN
    INSERT INTO memory_search (rowid, content) VALUES (new.rowid, new.content);
END;
CREATE TRIGGER memory_version_ad AFTER DELETE ON memory_version BEGIN
    INSERT INTO memory_search (memory_search, rowid, content) VALUES ('delete', old.rowid, old.content);
END;
CREATE TRIGGER memory_version_au AFTER UPDATE ON memory_version BEGIN
    INSERT INTO memory_search (memory_search, rowid, content) VALUES ('delete', old.rowid, old.content);
    INSERT INTO memory_search (rowid, content) VALUES (new.rowid, new.content);
END;
