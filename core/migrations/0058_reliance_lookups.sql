-- The due list's flags join every link to its version, the version's memory
-- and its commitment by their text keys; each of those reads the key's index
-- and then the row. Indexes that carry the columns the join reads answer it
-- from the index alone.

CREATE INDEX memory_version_owner ON memory_version (id, memory_id);
CREATE INDEX commitment_state ON commitment (id, status);
CREATE INDEX relies_on_version_state ON relies_on (memory_version_id, status, commitment_id);
