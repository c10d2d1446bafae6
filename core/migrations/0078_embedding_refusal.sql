-- The texts the embedding engine refused for their own bytes, by the item,
-- the model that refused it and the text's digest: while all three stay the
-- same the text is never sent again, in this run or a later one. A row goes
-- with its memory version, document passage or knowledge passage.

CREATE TABLE IF NOT EXISTS embedding_refusal (
    version_id TEXT REFERENCES memory_version (id) ON DELETE CASCADE,
    passage_n INTEGER REFERENCES document_passage (n) ON DELETE CASCADE,
    knowledge_passage_id TEXT REFERENCES knowledge_passage (id) ON DELETE CASCADE,
    model_id TEXT NOT NULL,
    sha256 TEXT NOT NULL,
    CHECK ((version_id IS NOT NULL) + (passage_n IS NOT NULL) + (knowledge_passage_id IS NOT NULL) = 1)
);
CREATE UNIQUE INDEX IF NOT EXISTS embedding_refusal_memory ON embedding_refusal (version_id, model_id) WHERE version_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS embedding_refusal_passage ON embedding_refusal (passage_n, model_id) WHERE passage_n IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS embedding_refusal_knowledge ON embedding_refusal (knowledge_passage_id, model_id)
    WHERE knowledge_passage_id IS NOT NULL;
