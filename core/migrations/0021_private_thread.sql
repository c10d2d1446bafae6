-- A private thread is kept out of memory and of anything sent off the device.

ALTER TABLE thread ADD COLUMN private INTEGER NOT NULL DEFAULT 0 CHECK (private IN (0, 1));
