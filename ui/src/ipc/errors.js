// Turning a command failure into one sentence for the person. The kind
// sentences are the same in every interface language.

export const KIND_SENTENCES = {
  not_implemented: "That is not available yet.",
  too_long: "That is too long.",
  empty_content: "There is nothing to save yet.",
  unsupported_memory_kind: "Tolvar cannot keep that kind of note.",
  tier1_rejected: "Tolvar does not keep that. Nothing was saved.",
  duplicate: "Tolvar already has that.",
  missing_edited_content: "Write the changed text first.",
  unknown_candidate: "That suggestion is no longer there.",
  candidate_not_quarantined: "That suggestion is not on hold.",
  document_read_failed: "The document could not be read.",
  ocr_model_missing: "The reading model is not installed.",
  document_too_large: "That document is too large.",
  audio_transcribe_failed: "Tolvar could not turn that recording into text.",
  insufficient_space: "There is not enough free space on this device.",
  space_unverified: "Free space on this device could not be checked.",
  model_unavailable: "No model is ready yet.",
  model_selection_rejected: "That model file cannot be used.",
  extraction_in_progress: "That document is already being read. Try again shortly.",
  store_unavailable: "Your memory is not available right now.",
  storage_failure: "Tolvar could not save that. Try again.",
  write_blocked: "Saving is paused until storage protection is verified.",
  inference_unavailable: "The model could not answer right now.",
  cancelled: "Stopped.",
  missing_commitment_field: "That commitment needs more details.",
  unknown_commitment: "That commitment is no longer there.",
  commitment_not_open: "That commitment is already closed.",
  invalid_link_target: "That cannot be linked here.",
  invalid_due_date: "That date cannot be used.",
  invalid_commitment_field: "That commitment has a detail that cannot be used.",
  invalid_schedule_field: "That schedule has a detail that cannot be used.",
  unknown_memory: "That memory is no longer there.",
  memory_kind_mismatch: "That memory is a different kind.",
  unknown_correction: "That correction is no longer there.",
  invalid_consequence_decision: "That choice cannot be used here.",
  open_correction_review: "Finish reviewing the correction first.",
  commitment_not_affected_by_correction: "That commitment is not affected by the correction.",
  commitment_still_open: "That commitment is still open.",
  unknown_document: "That document is no longer there.",
  candidate_not_forgettable: "That suggestion cannot be forgotten.",
  reads_in_progress: "Documents are still being read. Try again when they are done.",
  forget_in_progress: "Tolvar is still forgetting. Try again shortly.",
  unknown_thread: "That conversation is no longer there.",
  unknown_message: "That message is no longer there.",
  unknown_assistant: "That assistant is no longer there.",
  builtin_assistant_protected: "That assistant comes with Tolvar and cannot be changed.",
  invalid_chat_operation: "A reply is already being written in this conversation.",
  invalid_setting: "That setting cannot be used.",
  context_too_small: "The model's memory for this chat is too small. Start a new chat or choose a larger one.",
  summary_failed: "The earlier part of this chat could not be summarised.",
  engine_failure: "The model could not start.",
  model_operation: "That model change did not work. Try again.",
  network_blocked: "Tolvar is set not to use the network.",
  network_ledger_unwritable: "Tolvar could not record the network use, so nothing was sent.",
  consent_declined: "You said no, so nothing was sent.",
  consent_expired: "That question timed out. Ask again.",
  unknown_consent_request: "That question is no longer waiting.",
  local_api_port_taken: "Another app is already using that port.",
  local_api_start_failed: "The local connection could not start.",
  cloud_unavailable: "That server could not be reached.",
  unsupported_model: "This kind of model does not run here yet.",
  device_link: "Your other device could not be reached.",
  not_in_this_build: "This is not in this build.",
  tool_refused: "Agent mode could not run here.",
  memory_tight: "The model could not start.",
};

const NO_DETAIL = new Set(["storage_failure", "document_read_failed"]);
const FALLBACK = "Something went wrong.";

export function isErrorObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value) && typeof value.kind === "string";
}

const text = (v) => (typeof v === "string" && v !== "" ? v : null);

// "…unknown architecture (type qwen3moe)" gives "QWEN3MOE".
export function architectureType(architecture) {
  let t = architecture.replace(/\s+/g, " ").trim();
  const paren = t.match(/\(([^)]*)\)/);
  if (paren) t = paren[1].trim();
  const typed = t.match(/^type (\S+)$/);
  if (typed) t = typed[1];
  return t.toUpperCase();
}

function messageReasonDetail(e) {
  return text(e.message) ?? text(e.reason) ?? (NO_DETAIL.has(e.kind) ? null : text(e.detail));
}

export function errorText(error, { device = "this computer" } = {}) {
  if (typeof error === "string") return error;
  if (!isErrorObject(error)) return FALLBACK;
  if (error.kind === "unsupported_model" && typeof error.architecture === "string") {
    return `This model couldn't start on ${device}: its type (${architectureType(error.architecture)}) isn't supported yet. Pick another model.`;
  }
  return messageReasonDetail(error) ?? KIND_SENTENCES[error.kind] ?? FALLBACK;
}

export function modelsErrorText(error, { device = "this computer" } = {}) {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (!isErrorObject(error)) return FALLBACK;
  if (error.kind === "write_blocked") return "Tolvar cannot save changes until storage protection is verified.";
  if (error.kind === "insufficient_space") return `There is not enough free space on ${device} to add this file.`;
  if (error.kind === "unsupported_model" && typeof error.architecture === "string") return errorText(error, { device });
  return text(error.reason) ?? text(error.message) ?? (NO_DETAIL.has(error.kind) ? null : text(error.detail)) ??
    KIND_SENTENCES[error.kind] ?? FALLBACK;
}

export function settingsErrorText(error) {
  if (typeof error === "string") return error === "" ? FALLBACK : error;
  if (!isErrorObject(error)) return FALLBACK;
  if (error.kind === "write_blocked") return "Changes are paused until your storage protection is verified. Open Memory, then Settings and About.";
  if (error.kind === "local_api_port_taken" && typeof error.port === "number") {
    return `another app is already using port ${error.port}. Choose another port and try again.`;
  }
  const message = text(error.message);
  if (message) return message;
  const reason = text(error.reason);
  if (reason) return typeof error.key === "string" ? `${error.key}: ${reason}` : reason;
  if (!NO_DETAIL.has(error.kind) && text(error.detail)) return error.detail;
  return KIND_SENTENCES[error.kind] ?? FALLBACK;
}

export function conversationsErrorText(error, { threadList = false } = {}) {
  if (typeof error === "string") return error === "" ? FALLBACK : error;
  if (!isErrorObject(error)) return FALLBACK;
  if (threadList && error.kind === "store_unavailable") return "Your conversations cannot be read right now.";
  if (error.kind === "write_blocked") return "Saving is paused until storage protection is verified.";
  if (error.kind === "unknown_thread") return "That conversation is no longer there.";
  return text(error.reason) ?? text(error.message) ?? messageReasonDetail(error) ?? KIND_SENTENCES[error.kind] ?? FALLBACK;
}

export function localApiKeysErrorText(error) {
  const tidy = (t) => t.replace(/\s+/g, " ").trim();
  if (typeof error === "string") return tidy(error);
  if (error instanceof Error) return tidy(error.message);
  return tidy("the key store could not be written");
}
