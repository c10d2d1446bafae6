-- How long a reply spent thinking, and how many memories were on offer when
-- it was written, so a reply can say it had none to draw on.

ALTER TABLE message ADD COLUMN thinking_ms INTEGER;
ALTER TABLE message ADD COLUMN memories_available INTEGER;
