-- Every start marks the replies that a stopped run left streaming as failed.
-- A reply is unfinished only while it streams, so this index holds a few rows
-- at most, and that mark reads them instead of every message of every chat.
CREATE INDEX message_reply_unfinished ON message (n) WHERE role = 'assistant' AND finish IS NULL;
