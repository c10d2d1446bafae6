-- The Memory screen counts and filters every memory by where it first came
-- from (a chat, a note, or a document) and counts only memories whose
-- current wording is there. Worked out per memory on each read, the two cost
-- up to three lookups a memory, so both are kept on the memory row instead.
-- Triggers keep them in step with whatever changes them (the current and
-- first versions, the candidate the first came from, that candidate's
-- document), so local writes, sync, restore and import all keep them true
-- without knowing they are there. Both are derived here and never travel.

ALTER TABLE memory ADD COLUMN source_class TEXT CHECK (source_class IN ('chat', 'note', 'document'));
-- 1 when current_version_id names a version that holds words.
ALTER TABLE memory ADD COLUMN has_content INTEGER NOT NULL DEFAULT 0 CHECK (has_content IN (0, 1));

-- Each root version's class; a memory takes its earliest root's.
CREATE VIEW memory_root_class AS
SELECT v.memory_id AS memory_id, v.created_at AS created_at,
       CASE WHEN v.origin_kind <> 'extraction' THEN 'note'
            WHEN substr(d.origin, 1, length('chat message ')) = 'chat message ' THEN 'chat'
            WHEN substr(d.origin, 1, length('photo in message ')) = 'photo in message ' THEN 'chat'
            WHEN substr(d.origin, 1, length('typed in Remember ')) = 'typed in Remember ' THEN 'note'
            ELSE 'document' END AS source_class
FROM memory_version v
LEFT JOIN candidate c ON c.id = v.origin_ref
LEFT JOIN source_document d ON d.id = c.source_document_id
WHERE v.supersedes_version_id IS NULL;

-- The roots that name a candidate, so a candidate or document arriving after
-- the memory (sync sends tables in any order) finds its memories at once.
CREATE INDEX memory_version_extracted_root ON memory_version (origin_ref)
WHERE origin_kind = 'extraction' AND supersedes_version_id IS NULL;

UPDATE memory SET source_class =
    (SELECT r.source_class FROM memory_root_class r WHERE r.memory_id = memory.id ORDER BY r.created_at LIMIT 1),
    has_content = EXISTS (SELECT 1 FROM memory_version v WHERE v.id = memory.current_version_id AND
                          v.content IS NOT NULL);

CREATE TRIGGER memory_has_content_insert AFTER INSERT ON memory
WHEN NEW.current_version_id IS NOT NULL BEGIN
    UPDATE memory SET has_content = EXISTS (SELECT 1 FROM memory_version v WHERE v.id = NEW.current_version_id AND
                                            v.content IS NOT NULL)
    WHERE id = NEW.id;
END;

CREATE TRIGGER memory_has_content_current AFTER UPDATE OF current_version_id ON memory BEGIN
    UPDATE memory SET has_content = EXISTS (SELECT 1 FROM memory_version v WHERE v.id = NEW.current_version_id AND
                                            v.content IS NOT NULL)
    WHERE id = NEW.id;
END;

-- A memory's current version is one of its own (every writer, sync and
-- restore included, points it only there), so a version's change reaches
-- its own memory by the memory's key.
CREATE TRIGGER memory_has_content_version_insert AFTER INSERT ON memory_version BEGIN
    UPDATE memory SET has_content = (NEW.content IS NOT NULL) WHERE id = NEW.memory_id AND current_version_id = NEW.id;
END;

CREATE TRIGGER memory_has_content_version_update AFTER UPDATE OF id, memory_id, content ON memory_version BEGIN
    UPDATE memory SET has_content = EXISTS (SELECT 1 FROM memory_version v WHERE v.id = memory.current_version_id AND
                                            v.content IS NOT NULL)
    WHERE id IN (NEW.memory_id, OLD.memory_id);
END;

CREATE TRIGGER memory_has_content_version_delete AFTER DELETE ON memory_version BEGIN
    UPDATE memory SET has_content = EXISTS (SELECT 1 FROM memory_version v WHERE v.id = memory.current_version_id AND
                                            v.content IS NOT NULL)
    WHERE id = OLD.memory_id;
END;

CREATE TRIGGER memory_source_class_memory_insert AFTER INSERT ON memory
WHEN EXISTS (SELECT 1 FROM memory_version WHERE memory_id = NEW.id) BEGIN
    UPDATE memory SET source_class =
        (SELECT r.source_class FROM memory_root_class r WHERE r.memory_id = NEW.id ORDER BY r.created_at LIMIT 1)
    WHERE id = NEW.id;
END;

CREATE TRIGGER memory_source_class_version_insert AFTER INSERT ON memory_version
WHEN NEW.supersedes_version_id IS NULL BEGIN
    UPDATE memory SET source_class =
        (SELECT r.source_class FROM memory_root_class r WHERE r.memory_id = NEW.memory_id ORDER BY r.created_at LIMIT 1)
    WHERE id = NEW.memory_id;
END;

CREATE TRIGGER memory_source_class_version_update
AFTER UPDATE OF memory_id, origin_kind, origin_ref, supersedes_version_id, created_at ON memory_version BEGIN
    UPDATE memory SET source_class =
        (SELECT r.source_class FROM memory_root_class r WHERE r.memory_id = memory.id ORDER BY r.created_at LIMIT 1)
    WHERE id IN (NEW.memory_id, OLD.memory_id);
END;

CREATE TRIGGER memory_source_class_version_delete AFTER DELETE ON memory_version
WHEN OLD.supersedes_version_id IS NULL BEGIN
    UPDATE memory SET source_class =
        (SELECT r.source_class FROM memory_root_class r WHERE r.memory_id = OLD.memory_id ORDER BY r.created_at LIMIT 1)
    WHERE id = OLD.memory_id;
END;

CREATE TRIGGER memory_source_class_candidate_insert AFTER INSERT ON candidate BEGIN
    UPDATE memory SET source_class =
        (SELECT r.source_class FROM memory_root_class r WHERE r.memory_id = memory.id ORDER BY r.created_at LIMIT 1)
    WHERE id IN (SELECT v.memory_id FROM memory_version v WHERE v.origin_ref = NEW.id AND
                 v.origin_kind = 'extraction' AND v.supersedes_version_id IS NULL);
END;

CREATE TRIGGER memory_source_class_candidate_update AFTER UPDATE OF id, source_document_id ON candidate BEGIN
    UPDATE memory SET source_class =
        (SELECT r.source_class FROM memory_root_class r WHERE r.memory_id = memory.id ORDER BY r.created_at LIMIT 1)
    WHERE id IN (SELECT v.memory_id FROM memory_version v WHERE v.origin_ref IN (NEW.id, OLD.id) AND
                 v.origin_kind = 'extraction' AND v.supersedes_version_id IS NULL);
END;

CREATE TRIGGER memory_source_class_candidate_delete AFTER DELETE ON candidate BEGIN
    UPDATE memory SET source_class =
        (SELECT r.source_class FROM memory_root_class r WHERE r.memory_id = memory.id ORDER BY r.created_at LIMIT 1)
    WHERE id IN (SELECT v.memory_id FROM memory_version v WHERE v.origin_ref = OLD.id AND
                 v.origin_kind = 'extraction' AND v.supersedes_version_id IS NULL);
END;

CREATE TRIGGER memory_source_class_document_insert AFTER INSERT ON source_document BEGIN
    UPDATE memory SET source_class =
        (SELECT r.source_class FROM memory_root_class r WHERE r.memory_id = memory.id ORDER BY r.created_at LIMIT 1)
    WHERE id IN (SELECT v.memory_id FROM candidate c JOIN memory_version v ON v.origin_ref = c.id WHERE
                 c.source_document_id = NEW.id AND v.origin_kind = 'extraction' AND v.supersedes_version_id IS NULL);
END;

CREATE TRIGGER memory_source_class_document_update AFTER UPDATE OF id, origin ON source_document BEGIN
    UPDATE memory SET source_class =
        (SELECT r.source_class FROM memory_root_class r WHERE r.memory_id = memory.id ORDER BY r.created_at LIMIT 1)
    WHERE id IN (SELECT v.memory_id FROM candidate c JOIN memory_version v ON v.origin_ref = c.id WHERE
                 c.source_document_id IN (NEW.id, OLD.id) AND v.origin_kind = 'extraction' AND
                 v.supersedes_version_id IS NULL);
END;

CREATE TRIGGER memory_source_class_document_delete AFTER DELETE ON source_document BEGIN
    UPDATE memory SET source_class =
        (SELECT r.source_class FROM memory_root_class r WHERE r.memory_id = memory.id ORDER BY r.created_at LIMIT 1)
    WHERE id IN (SELECT v.memory_id FROM candidate c JOIN memory_version v ON v.origin_ref = c.id WHERE
                 c.source_document_id = OLD.id AND v.origin_kind = 'extraction' AND v.supersedes_version_id IS NULL);
END;
