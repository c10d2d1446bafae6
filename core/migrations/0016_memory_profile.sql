-- The profile is rebuilt with every change to the memories, never per prompt,
-- so a prompt only reads one row. No row means nothing is eligible. The store
-- rebuilds it right after upgrading from an older version.

CREATE TABLE memory_profile (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    text TEXT NOT NULL,
    approx_tokens INTEGER NOT NULL CHECK (approx_tokens >= 0),
    built_at TEXT NOT NULL,
    memory_ids_json TEXT NOT NULL
);
