-- A four-letter word beginning, the next key press after three, merged the
-- lists of every word that begins so, once to find the matches and again to
-- weigh them; a prefix index of four answers it as one list. The new index is
-- filled from the messages it covers.

DROP TABLE thread_fts;
CREATE VIRTUAL TABLE thread_fts USING fts5(content, content='message', content_rowid='n', prefix='2 3 4');
INSERT INTO thread_fts(rowid, content) SELECT n, content FROM message;
