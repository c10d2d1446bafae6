-- Promises run both ways. The column has a default so rows saved before it
-- existed mean "I owe" and an older build still reads and writes them.
-- People named several ways are joined by aliases, compared without case.

ALTER TABLE commitment ADD COLUMN direction TEXT NOT NULL DEFAULT 'i_owe' CHECK (direction IN ('i_owe', 'owed_to_me'));

CREATE TABLE person_alias (
    alias TEXT PRIMARY KEY NOT NULL COLLATE NOCASE,
    canonical TEXT NOT NULL COLLATE NOCASE,
    created_at TEXT NOT NULL,
    CHECK (alias != canonical)
);
