-- Each file a walk reads is first looked up by its bytes' hash among the
-- refused ones (a copy of a slow PDF is refused without being read): without
-- an index every lookup read the whole table, and a folder of tens of
-- thousands of refused files took minutes to add.

CREATE INDEX knowledge_skip_by_bytes ON knowledge_skip (sha256) WHERE sha256 IS NOT NULL;
