-- Promises found in the person's own messages wait here until approved or
-- dismissed. A decided row keeps no text, so this table never becomes a second
-- copy of the chat or the ledger. Created only when absent.

CREATE TABLE IF NOT EXISTS commitment_suggestion (
    id TEXT PRIMARY KEY,
    message_id TEXT NOT NULL REFERENCES message (id) ON DELETE CASCADE,
    ordinal INTEGER NOT NULL,
    sentence TEXT,
    what TEXT,
    to_whom TEXT,
    due_date TEXT,
    state TEXT NOT NULL CHECK (state IN ('pending', 'approved', 'dismissed')),
    commitment_id TEXT REFERENCES commitment (id),
    created_at TEXT NOT NULL,
    decided_at TEXT,
    UNIQUE (message_id, ordinal),
    CHECK ((state = 'approved') = (commitment_id IS NOT NULL)),
    CHECK (state = 'pending' OR (sentence IS NULL AND what IS NULL AND to_whom IS NULL AND due_date IS NULL))
);
CREATE INDEX IF NOT EXISTS commitment_suggestion_message ON commitment_suggestion (message_id, ordinal);
CREATE INDEX IF NOT EXISTS commitment_suggestion_pending ON commitment_suggestion (state, commitment_id);
