-- An alias is one record on every device by its name key (trimmed, fully
-- lower-cased: name_key, as the people are grouped), so "Sam" recorded on one
-- device and "sam" on another meet as one row, which keeps one spelling by the
-- rule every device applies: the earliest made, then the lesser spelling by
-- bytes. Two rows of one store whose spellings key alike (say "Ölaf" and
-- "ölaf", which the old key's ASCII-only case told apart) are kept by that
-- same rule, so two devices holding both end with the same one.

CREATE TABLE person_alias_keyed (
    alias TEXT NOT NULL COLLATE NOCASE,
    canonical TEXT NOT NULL COLLATE NOCASE,
    created_at TEXT NOT NULL,
    alias_key TEXT PRIMARY KEY NOT NULL CHECK (alias_key = lower(alias_key)),
    CHECK (alias != canonical)
);
INSERT INTO person_alias_keyed (alias, canonical, created_at, alias_key)
SELECT alias, canonical, created_at, name_key(alias) FROM person_alias p
WHERE name_key(alias) != '' AND NOT EXISTS (
    SELECT 1 FROM person_alias q WHERE name_key(q.alias) = name_key(p.alias)
    AND (q.created_at < p.created_at OR (q.created_at = p.created_at AND q.alias < p.alias COLLATE BINARY)));
DROP TABLE person_alias;
ALTER TABLE person_alias_keyed RENAME TO person_alias;

-- What sync keeps of the rows moves to the new key. The stamps of a spelling
-- given way to go with it; of tombstones keying alike the newest stands, and
-- none where the key is held again, as a key written after its delete is live.
DELETE FROM sync_meta WHERE tbl = 'person_alias' AND pk NOT IN (SELECT alias FROM person_alias);
UPDATE sync_meta SET pk = name_key(pk) WHERE tbl = 'person_alias';
DELETE FROM sync_tomb WHERE tbl = 'person_alias' AND (
    name_key(pk) IN (SELECT alias_key FROM person_alias)
    OR EXISTS (SELECT 1 FROM sync_tomb t WHERE t.tbl = 'person_alias' AND name_key(t.pk) = name_key(sync_tomb.pk)
               AND (t.hlc > sync_tomb.hlc OR (t.hlc = sync_tomb.hlc AND t.pk > sync_tomb.pk))));
UPDATE sync_tomb SET pk = name_key(pk) WHERE tbl = 'person_alias';
-- Each key's change is logged again, once, at the log's end, so every peer
-- is sent the record as it now stands whatever it had pulled.
CREATE TEMP TABLE person_alias_log AS
SELECT name_key(pk) AS pk, origin, max(seq) AS seq FROM sync_log WHERE tbl = 'person_alias' GROUP BY name_key(pk);
DELETE FROM sync_log WHERE tbl = 'person_alias';
INSERT INTO sync_log (tbl, pk, origin) SELECT 'person_alias', pk, origin FROM temp.person_alias_log ORDER BY seq;
DROP TABLE temp.person_alias_log;
DELETE FROM sync_refused WHERE tbl = 'person_alias';
