-- A commitment that gave way to another made apart from the same promise
-- (one message's suggestion approved on two devices) names the one that
-- stands, so every device that meets it, or a row still naming it, moves
-- that row onto the one that stands. Additive: an older build still reads it.

ALTER TABLE commitment ADD COLUMN merged_into TEXT;
