-- The Memory screen's overview and facet counts read every active memory's
-- kind, origin class and whether its words are there: from this index they
-- read a few pages instead of every memory row. Its condition names
-- "has_content IN (0, 1)", which every row meets, so that only statements
-- naming it too can use the index: no other read of memory changes its
-- plan, nor with it the order its rows come in.

CREATE INDEX memory_facets ON memory (status, has_content, kind, source_class)
WHERE status = 'active' AND has_content IN (0, 1);
