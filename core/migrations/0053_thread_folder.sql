-- Threads can be filed in folders by name; there is no folder table, and
-- NULL is "No folder".

ALTER TABLE thread ADD COLUMN folder TEXT;
