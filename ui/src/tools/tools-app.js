// The window's one tool approval queue, on the app's client.
import { toolApprovalClient } from "../ipc/client.js";
import { toolsText } from "../strings/tables/tools.js";
import { onLanguageChange } from "../strings/language.js";
import { createToolApprovals } from "./approvals.js";

let approvals = null;

export function toolApprovals() {
  if (!approvals) {
    approvals = createToolApprovals(toolApprovalClient.call, () => toolsText.card);
    onLanguageChange(() => approvals.clearNotes());
  }
  return approvals;
}
