-- The chat tables: a person-visible assistant: system prompt, default model,
-- generation parameters; one built-in row is seeded and cannot be deleted.
-- Threads hold a tree of messages (edits and regenerations branch), keyed by
-- an autoincrement n that a vacuum never renumbers, which is what the chat
-- search index keys on. The settings table starts here as one JSON value per key.

CREATE TABLE assistant (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL CHECK (length(trim(name)) > 0),
    avatar TEXT NOT NULL DEFAULT '',
    system_prompt TEXT NOT NULL DEFAULT '',
    default_model_ref TEXT,
    params_json TEXT NOT NULL DEFAULT '{}',
    tools_json TEXT NOT NULL DEFAULT '[]',
    memory_enabled INTEGER NOT NULL DEFAULT 1 CHECK (memory_enabled IN (0, 1)),
    builtin INTEGER NOT NULL DEFAULT 0 CHECK (builtin IN (0, 1)),
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

INSERT INTO assistant (id, name, avatar, system_prompt, builtin, created_at, updated_at)
VALUES ('tolvar', 'Tolvar', '🌿',
        'You are Tolvar, a private assistant that runs on this device. Be concise and honest, and say when you are not sure. When you are given memories, use only those and say which ones you used; never invent a memory.',
        1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));

-- thread and message point at each other; only message carries the foreign key.
CREATE TABLE thread (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL DEFAULT '',
    assistant_id TEXT REFERENCES assistant (id) ON DELETE SET NULL,
    model_ref TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    pinned INTEGER NOT NULL DEFAULT 0 CHECK (pinned IN (0, 1)),
    archived INTEGER NOT NULL DEFAULT 0 CHECK (archived IN (0, 1)),
    active_leaf_id TEXT,
    summary TEXT,
    summary_through_id TEXT
);
CREATE INDEX thread_list ON thread (pinned DESC, updated_at DESC);

CREATE TABLE message (
    n INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    thread_id TEXT NOT NULL REFERENCES thread (id) ON DELETE CASCADE,
    parent_id TEXT REFERENCES message (id) ON DELETE CASCADE,
    role TEXT NOT NULL CHECK (role IN ('system', 'user', 'assistant', 'tool')),
    content TEXT NOT NULL DEFAULT '',
    reasoning TEXT,
    attachments_json TEXT NOT NULL DEFAULT '[]',
    model_ref TEXT,
    tokens_in INTEGER,
    tokens_out INTEGER,
    tps REAL,
    finish TEXT,
    created_at TEXT NOT NULL,
    memory_refs_json TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX message_thread ON message (thread_id, n);
CREATE INDEX message_parent ON message (parent_id);

CREATE VIRTUAL TABLE thread_fts USING fts5(content, content='message', content_rowid='n');

CREATE TRIGGER message_fts_ai AFTER INSERT ON message BEGIN
    INSERT INTO thread_fts(rowid, content) VALUES (new.n, new.content);
END;
CREATE TRIGGER message_fts_ad AFTER DELETE ON message BEGIN
    INSERT INTO thread_fts(thread_fts, rowid, content) VALUES ('delete', old.n, old.content);
END;
CREATE TRIGGER message_fts_au AFTER UPDATE OF content ON message BEGIN
    INSERT INTO thread_fts(thread_fts, rowid, content) VALUES ('delete', old.n, old.content);
    INSERT INTO thread_fts(rowid, content) VALUES (new.n, new.content);
END;

CREATE TABLE setting (
    key TEXT PRIMARY KEY,
    value_json TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
