// The quick-ask window, English.
export default {
  askTolvar: "Ask Tolvar",
  ask: "Ask",
  stop: "Stop",
  close: "Close",
  presets: ["Summarise my reminders for today", "Draft a quick follow-up note", "Remember a note for later"],
  noModel: "No model is installed yet. Install one to start chatting.",
  runningLocally: "Running locally",
  hint: "Enter to send · Esc to close",
  openInTolvar: "Open in Tolvar",
};
