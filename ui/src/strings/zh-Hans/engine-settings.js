// The engine section's words, Simplified Chinese.
export default {
  library: "模型库、下载和引擎设置",
  libraryHint: "在“模型”页面安装、移除和调整模型。",
  openModels: "打开模型",
  showLarger: "显示大于{device}的模型",
  showLargerHint: "默认关闭。除非打开此项，“发现”只列出适合{device}内存的模型。",
  keepChats: "让长聊天保持就绪",
  keepChatsHint: "在这台设备上保存每个聊天的位置，回到长聊天时回答更快。随聊天一起删除。",
  reuse: "重用先前的文字",
  reuseHint: "加快重复先前措辞的回复。从不更改文字。",
  toolCalls: "保持工具调用有效",
  toolCallsHint: "即使是小模型，也让发给工具的请求始终格式正确。",
  thermalGuard: "过热保护",
  thermalGuardHint: "当这台设备严重过热时，正在生成的回复会停止，让设备降温。关闭时，聊天只会提醒。",
};
