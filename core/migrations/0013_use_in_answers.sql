-- A person can keep a memory listed but out of every answer; the switch lives
-- on the memory so a correction keeps it. Turns that cited a memory later made
-- private are marked so the history builder can skip them.

ALTER TABLE memory ADD COLUMN use_in_answers INTEGER NOT NULL DEFAULT 1 CHECK (use_in_answers IN (0, 1));
ALTER TABLE message ADD COLUMN withheld_from_context INTEGER NOT NULL DEFAULT 0 CHECK (withheld_from_context IN (0, 1));
