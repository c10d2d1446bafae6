-- The kind of a paired device only chooses its icon; NULL reads as a
-- computer, which every device paired before this was.

ALTER TABLE device_link_peer ADD COLUMN kind TEXT CHECK (kind IS NULL OR kind IN ('computer', 'phone', 'tablet'));
