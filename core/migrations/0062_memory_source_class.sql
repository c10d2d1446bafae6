-- The Memory screen counts and filters every memory by where it first came
-- from: a chat, a note, or a document. Worked out per memory on each read it
-- cost three lookups a memory, so it is kept on the memory row instead.
-- Triggers keep it in step with whatever changes it (the first version, the
-- candidate that version came from, that candidate's document), so local
-- writes, sync, restore and import all keep it true without knowing it is
-- there. It is derived here and never travels.

ALTER TABLE memory ADD COLUMN source_class TEXT CHECK (source_class IN ('chat', 'note', 'document'));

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
    (SELECT r.source_class FROM memory_root_class r WHERE r.memory_id = memory.id ORDER BY r.created_at LIMIT 1);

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
