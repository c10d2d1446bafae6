// What the shell draws or starts once the later code is in (see later.jsx).
// The screens and their panels.
export { MemoryScreen } from "../memory/memory-screen.jsx";
export { MemoryDetailPanel } from "../memory/memory-detail.jsx";
export { ModelsScreen, ModelDetailsPanel } from "../models/models-screen.jsx";
export { SettingsScreen, env as settingsEnv } from "../settings/settings-screen.jsx";
export { TodayScreen } from "../today/today-screen.jsx";
// What chat opens on demand, and its panel.
export { MessageMenu, MessageDetails, ReportSheet } from "../chat/message-menu.jsx";
export { ChatSidePanel } from "../chat/side-panel.jsx";
export { LiveView } from "../voice/live-view.jsx";
export { PromptLibrary } from "../prompts/prompt-library.jsx";
// The palette and the dialogs.
export { Overlays } from "../palette/palette.jsx";
export { LicenceSheet, SlowDefaultDialog } from "../models/model-dialogs.jsx";
export { ConsentDialog } from "../network/consent-dialog.jsx";
export { ToolApprovalCard } from "../tools/approval-card.jsx";
export { CrashNoteDialog, crashNote } from "../crash/crash-note-dialog.jsx";
export { CrashFactsDialog } from "../crash/crash-facts-dialog.jsx";
// What the shell starts once they are in.
export { SyncQuietLine } from "../link/sync-section.jsx";
export { watchOutbox, SupportSentNotice } from "../settings/help-section.jsx";
export { startAppScheduleRunner, scanAt } from "../schedules/schedules-app.js";
export { INDEX as settingsIndex, applies as settingsRowApplies, jumpTarget as settingsJumpTarget } from "../settings/search-index.js";
