-- The conversation list is read a page at a time in the order it is shown,
-- and a chat with a single first message takes its preview from that
-- message instead of walking its branch. Opening a chat first looks for an
-- abandoned comparison answer to remove.

CREATE INDEX thread_order ON thread (pinned DESC, max(updated_at, created_at) DESC, created_at DESC, id);
CREATE INDEX message_root ON message (thread_id, n) WHERE parent_id IS NULL;
CREATE INDEX message_compare ON message (thread_id) WHERE compare_answer = 1;
