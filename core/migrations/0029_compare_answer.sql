-- The second answer of a side-by-side comparison is marked so the tree views
-- can show it beside the first rather than as a branch.

ALTER TABLE message ADD COLUMN compare_answer INTEGER NOT NULL DEFAULT 0 CHECK (compare_answer IN (0, 1));
