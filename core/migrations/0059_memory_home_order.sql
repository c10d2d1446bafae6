-- The Memory screen's list is read newest first, a page at a time: with the
-- order as an index the page stops after its rows instead of sorting every
-- memory. Each memory's origin class is read from its root version; the
-- second index finds that version, earliest first, without the table.

CREATE INDEX memory_newest ON memory (created_at, id);
CREATE INDEX memory_version_root ON memory_version (memory_id, supersedes_version_id, created_at, origin_kind, origin_ref);
