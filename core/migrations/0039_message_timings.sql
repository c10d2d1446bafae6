-- Time to first token and model load time, so a slow answer can be told
-- apart from a slow start.

ALTER TABLE message ADD COLUMN ttft_ms INTEGER;
ALTER TABLE message ADD COLUMN load_ms INTEGER;
