-- A turn leaves out the memories extracted from its own origin's documents:
-- these indexes let that lookup start from the origin's documents and reach
-- their memories' versions directly, instead of reading an index entry for
-- every version on each turn.
CREATE INDEX source_document_origin ON source_document (origin);
CREATE INDEX memory_version_extracted ON memory_version (origin_ref) WHERE origin_kind = 'extraction';
