-- Storage protection is one switch with its own table so that it can be read
-- before the settings are; no row means off, which every new store is.

CREATE TABLE storage_protection_setting (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    enabled INTEGER NOT NULL CHECK (enabled IN (0, 1)),
    updated_at TEXT NOT NULL
);
