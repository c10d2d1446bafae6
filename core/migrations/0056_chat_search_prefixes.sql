-- Search as you type asks for two- and three-letter word beginnings on every
-- key press; a prefix index answers them without merging every word that
-- begins so. The new index is filled from the messages it covers.

DROP TABLE thread_fts;
CREATE VIRTUAL TABLE thread_fts USING fts5(content, content='message', content_rowid='n', prefix='2 3');
INSERT INTO thread_fts(rowid, content) SELECT n, content FROM message;
