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
