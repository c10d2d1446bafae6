-- A memory's source is its current version's origin. A memory that arrives
-- from a paired device before that version did took no source at all, and
-- kept none once the version came, so the device then sent the memory on
-- without the source every other device holds. The source now follows the
-- version only once it is there, keeps what the memory came with until
-- then, and is taken from the version when it arrives.

DROP TRIGGER memory_source_follows_version_update;
CREATE TRIGGER memory_source_follows_version_update AFTER UPDATE OF current_version_id ON memory
WHEN EXISTS (SELECT 1 FROM memory_version WHERE id = NEW.current_version_id) BEGIN
    UPDATE memory SET source = (SELECT origin_kind FROM memory_version WHERE id = NEW.current_version_id)
    WHERE id = NEW.id;
END;
DROP TRIGGER memory_source_follows_version_insert;
CREATE TRIGGER memory_source_follows_version_insert AFTER INSERT ON memory
WHEN EXISTS (SELECT 1 FROM memory_version WHERE id = NEW.current_version_id) BEGIN
    UPDATE memory SET source = (SELECT origin_kind FROM memory_version WHERE id = NEW.current_version_id)
    WHERE id = NEW.id;
END;
CREATE TRIGGER memory_source_follows_arriving_version AFTER INSERT ON memory_version BEGIN
    UPDATE memory SET source = NEW.origin_kind WHERE id = NEW.memory_id AND current_version_id = NEW.id;
END;

UPDATE memory SET source = (SELECT v.origin_kind FROM memory_version v WHERE v.id = memory.current_version_id)
WHERE source IS NULL AND current_version_id IS NOT NULL;
