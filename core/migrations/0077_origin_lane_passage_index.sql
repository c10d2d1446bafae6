-- Each step leaves a store it already ran on as it was.

-- Where a memory's version came from is linked to its source after it is
-- made (a typed entry to the document it was then found in), so it travels
-- in a lane of its own. A version already synced takes its words' stamp for
-- it: two devices that hold it alike compare one stamp, and where one of
-- them linked it unseen, the merge's rule for one stamp over two values
-- keeps the link on both.
INSERT OR IGNORE INTO sync_meta (tbl, pk, lane, hlc, dev)
SELECT tbl, pk, 'origin', hlc, dev FROM sync_meta WHERE tbl = 'memory_version' AND lane = 'content';

-- A memory's source follows its current version's origin when that changes.
CREATE TRIGGER IF NOT EXISTS memory_source_follows_version_origin AFTER UPDATE OF origin_kind ON memory_version BEGIN
    UPDATE memory SET source = NEW.origin_kind WHERE id = NEW.memory_id AND current_version_id = NEW.id;
END;
UPDATE memory SET source = (SELECT v.origin_kind FROM memory_version v WHERE v.id = memory.current_version_id)
WHERE source IS NOT (SELECT v.origin_kind FROM memory_version v WHERE v.id = memory.current_version_id)
AND EXISTS (SELECT 1 FROM memory_version v WHERE v.id = memory.current_version_id);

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
