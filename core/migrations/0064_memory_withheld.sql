-- The turn's count of withheld matches starts from the memories kept out of
-- answers, which are few: this index holds only those, so the count reads
-- them instead of joining every memory that shares a word with the question.
CREATE INDEX memory_withheld ON memory (current_version_id) WHERE use_in_answers = 0;
