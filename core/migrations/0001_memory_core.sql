-- The memory core keeps every item with its full history: a memory points at
-- its current wording, each wording is an append-only version, and every step
-- that produced or changed one (extraction, correction, rejection, deletion)
-- leaves a row of provenance. Forget empties content columns instead of
-- dropping rows, so those columns are nullable while ids never are.
-- The personal ledger's commitments and the interrupted-operation journal
-- start here too, because both refer to memory rows from their first day.

CREATE TABLE source_document (
    id TEXT PRIMARY KEY NOT NULL,
    content_hash TEXT NOT NULL,
    origin TEXT NOT NULL,
    corpus_class TEXT NOT NULL CHECK (corpus_class IN ('synthetic', 'adversarial', 'personal')),
    sensitivity TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('ingested', 'quarantined', 'deleted')),
    ingested_at TEXT NOT NULL
);

CREATE TABLE extraction_run (
    id TEXT PRIMARY KEY NOT NULL,
    source_document_id TEXT NOT NULL REFERENCES source_document (id),
    extractor_version TEXT NOT NULL,
    model_id TEXT NOT NULL,
    run_at TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('started', 'completed', 'failed')),
    ended_at TEXT
);
CREATE INDEX idx_extraction_run_source_document ON extraction_run (source_document_id);

CREATE TABLE candidate (
    id TEXT PRIMARY KEY NOT NULL,
    extraction_run_id TEXT NOT NULL REFERENCES extraction_run (id),
    source_document_id TEXT NOT NULL REFERENCES source_document (id),
    source_span TEXT NOT NULL,
    proposed_content TEXT,
    accepted_content TEXT,
    released_from_candidate_id TEXT REFERENCES candidate (id),
    state TEXT NOT NULL CHECK (state IN ('pending', 'accepted', 'rejected', 'quarantined')),
    resolved_by TEXT,
    resolved_at TEXT
);
CREATE INDEX idx_candidate_extraction_run ON candidate (extraction_run_id);
CREATE INDEX idx_candidate_source_document ON candidate (source_document_id);

-- memory and memory_version refer to each other; both live in this one batch.
CREATE TABLE memory (
    id TEXT PRIMARY KEY NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('preference', 'assertion', 'sourced_fact')),
    status TEXT NOT NULL CHECK (status IN ('active', 'expired', 'deleted')),
    current_version_id TEXT REFERENCES memory_version (id),
    created_at TEXT NOT NULL
);

CREATE TABLE memory_version (
    id TEXT PRIMARY KEY NOT NULL,
    memory_id TEXT NOT NULL REFERENCES memory (id),
    content TEXT,
    origin_kind TEXT NOT NULL CHECK (origin_kind IN ('extraction', 'user_correction', 'user_entry', 'merge')),
    origin_ref TEXT,
    supersedes_version_id TEXT REFERENCES memory_version (id),
    effective_from TEXT NOT NULL,
    created_at TEXT NOT NULL,
    retired_at TEXT
);
CREATE INDEX idx_memory_version_memory ON memory_version (memory_id);

CREATE TABLE correction_event (
    id TEXT PRIMARY KEY NOT NULL,
    memory_id TEXT NOT NULL REFERENCES memory (id),
    prior_version_id TEXT NOT NULL REFERENCES memory_version (id),
    actor TEXT NOT NULL,
    reason TEXT,
    occurred_at TEXT NOT NULL
);
CREATE INDEX idx_correction_event_memory ON correction_event (memory_id);

CREATE TABLE derived_artefact (
    id TEXT PRIMARY KEY NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('embedding', 'summary', 'index', 'cache')),
    derived_from_version_id TEXT NOT NULL REFERENCES memory_version (id),
    created_at TEXT NOT NULL
);
CREATE INDEX idx_derived_artefact_version ON derived_artefact (derived_from_version_id);

CREATE TABLE audit_event (
    id TEXT PRIMARY KEY NOT NULL,
    actor TEXT NOT NULL,
    action TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    occurred_at TEXT NOT NULL
);
CREATE INDEX idx_audit_event_entity ON audit_event (entity_type, entity_id);

CREATE TABLE rejection_record (
    id TEXT PRIMARY KEY NOT NULL,
    source_document_id TEXT REFERENCES source_document (id),
    detector TEXT NOT NULL,
    reject_class TEXT NOT NULL,
    occurred_at TEXT NOT NULL
);
CREATE INDEX idx_rejection_record_source_document ON rejection_record (source_document_id);

CREATE TABLE deletion_record (
    id TEXT PRIMARY KEY NOT NULL,
    audit_event_id TEXT NOT NULL REFERENCES audit_event (id),
    entity_type TEXT NOT NULL,
    entity_id TEXT NOT NULL,
    scope TEXT NOT NULL CHECK (scope IN ('logical', 'purge')),
    verification_result TEXT NOT NULL,
    occurred_at TEXT NOT NULL
);
CREATE INDEX idx_deletion_record_entity ON deletion_record (entity_type, entity_id);

-- A forgotten commitment keeps its row with the texts nulled; the CHECK keeps
-- requiring them on every live row.
CREATE TABLE commitment (
    id TEXT PRIMARY KEY NOT NULL,
    what TEXT,
    to_whom TEXT,
    due_date TEXT,
    status TEXT NOT NULL CHECK (status IN ('open', 'done', 'cancelled', 'deleted')),
    origin TEXT NOT NULL,
    recorded_at TEXT NOT NULL,
    note TEXT,
    CHECK (status = 'deleted' OR (what IS NOT NULL AND to_whom IS NOT NULL AND due_date IS NOT NULL))
);

CREATE TABLE relies_on (
    id TEXT PRIMARY KEY NOT NULL,
    commitment_id TEXT NOT NULL REFERENCES commitment (id),
    memory_version_id TEXT NOT NULL REFERENCES memory_version (id),
    status TEXT NOT NULL CHECK (status IN ('active', 'superseded-by', 'target-deleted', 'removed-by-person', 'rejected-suggestion', 'manual')),
    created_at TEXT NOT NULL,
    retired_at TEXT
);
CREATE INDEX idx_relies_on_commitment ON relies_on (commitment_id);
CREATE INDEX idx_relies_on_memory_version ON relies_on (memory_version_id);

CREATE TABLE commitment_history (
    id TEXT PRIMARY KEY NOT NULL,
    commitment_id TEXT NOT NULL REFERENCES commitment (id),
    field TEXT NOT NULL,
    old_value TEXT,
    new_value TEXT,
    changed_by TEXT NOT NULL,
    changed_at TEXT NOT NULL
);
CREATE INDEX idx_commitment_history_commitment ON commitment_history (commitment_id);

-- Step words stay free text: each owner names its own steps.
CREATE TABLE interrupted_operation (
    id TEXT PRIMARY KEY NOT NULL,
    operation_type TEXT NOT NULL CHECK (operation_type IN ('correction_review', 'extraction_run', 'forget', 'export')),
    entity_id TEXT NOT NULL,
    last_completed_step TEXT NOT NULL,
    started_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX idx_interrupted_operation_type ON interrupted_operation (operation_type);
