-- A thread can override its assistant's generation parameters; NULL means it
-- follows the assistant.

ALTER TABLE thread ADD COLUMN params_json TEXT;
