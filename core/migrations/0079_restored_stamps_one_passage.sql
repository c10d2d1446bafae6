-- The lane stamps a backup carries for the rows a restore wrote, kept from
-- the restore until the backfill that enters those rows into the change log
-- (at once with sync on, when sync is switched on otherwise), which takes
-- each one whose lane still holds the values it stamped and then drops them.
-- The lane '' holds a removal the archive's device kept. Each stamp is the
-- packed clock value and device of sync_meta, and the digest of the lane's
-- values it stamped.
CREATE TABLE IF NOT EXISTS sync_restored_stamp (
    tbl TEXT NOT NULL,
    pk TEXT NOT NULL,
    lane TEXT NOT NULL,
    hlc INTEGER NOT NULL,
    dev TEXT NOT NULL,
    digest TEXT NOT NULL,
    PRIMARY KEY (tbl, pk, lane)
) WITHOUT ROWID;

-- A document's passage is one record by its document, place and words, as
-- sync meets two devices' copies of it: an older build stored passages under
-- random ids, beside which a later read of the same file makes them under
-- ids named by what they are. Two rows of one store naming one passage keep
-- the lesser id, the rule sync applies, so every device holding both ends
-- with the same one; with sync on the others go as removals, which reach the
-- paired devices.
CREATE TEMP TABLE passage_given_way AS
SELECT p.n FROM document_passage p WHERE EXISTS (
    SELECT 1 FROM document_passage q WHERE q.source_document_id = p.source_document_id AND q.ordinal = p.ordinal
    AND q.text = p.text AND q.id < p.id);
DELETE FROM document_passage_vector WHERE passage_n IN (SELECT n FROM temp.passage_given_way);
DELETE FROM embedding_refusal WHERE passage_n IN (SELECT n FROM temp.passage_given_way);
DELETE FROM document_passage WHERE n IN (SELECT n FROM temp.passage_given_way);
DROP TABLE temp.passage_given_way;
CREATE UNIQUE INDEX IF NOT EXISTS document_passage_one_passage ON document_passage (source_document_id, ordinal, text);
