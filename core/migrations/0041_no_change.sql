-- Kept as a step of its own so that version numbers keep following the list.
-- Nothing to change. (Upgrades from here or earlier still run the checks that
-- guard the memory time columns and the document tables.)

SELECT 1;
