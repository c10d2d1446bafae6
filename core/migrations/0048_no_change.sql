-- Kept as a step of its own so that version numbers keep following the list.
-- Nothing to change.

SELECT 1;
