-- Extractions of chat messages and of the Remember sheet used to leave their
-- journal row at candidates_pending even after every candidate was settled,
-- so each start reported them as interrupted. Those rows are dropped once;
-- a run that still has a pending candidate keeps its row.

DELETE FROM interrupted_operation
WHERE operation_type = 'extraction_run'
  AND last_completed_step = 'candidates_pending'
  AND EXISTS (
      SELECT 1 FROM source_document d
      WHERE d.id = interrupted_operation.entity_id
        AND (d.origin LIKE 'chat message %' OR d.origin LIKE 'typed in Remember %'))
  AND NOT EXISTS (
      SELECT 1 FROM candidate c
      WHERE c.source_document_id = interrupted_operation.entity_id
        AND c.state = 'pending');
