-- Only a reply to a question about the person that no memory covered gets the
-- offer to remember; the flag marks such replies.

ALTER TABLE message ADD COLUMN no_covering_memory INTEGER NOT NULL DEFAULT 0 CHECK (no_covering_memory IN (0, 1));
