// The engine section's words, English.
export default {
  library: "Library, downloads and engine settings",
  libraryHint: "Install, remove and tune models on the Models page.",
  openModels: "Open Models",
  showLarger: "Show models larger than {device}",
  showLargerHint: "Off by default. Discover only lists models that fit {device} memory unless you turn this on.",
  keepChats: "Keep long chats ready",
  keepChatsHint: "Saves each chat's place on this device so coming back to a long chat answers sooner. Deleted with the chat.",
  reuse: "Reuse earlier text",
  reuseHint: "Speeds up replies that repeat earlier wording. Never changes the words.",
  toolCalls: "Keep tool calls valid",
  toolCallsHint: "Makes a tool's request always well formed, even on small models.",
  thermalGuard: "Thermal guard",
  thermalGuardHint: "When this device gets critically hot, a streaming reply stops so it can cool down. Off, the chat only warns.",
};
