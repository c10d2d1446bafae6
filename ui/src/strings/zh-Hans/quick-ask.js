// The quick-ask window, Simplified Chinese.
export default {
  askTolvar: "问问 Tolvar",
  ask: "提问",
  stop: "停止",
  close: "关闭",
  presets: ["总结我今天的提醒", "起草一条简短的跟进笔记", "记住一条笔记以后用"],
  noModel: "尚未安装模型。安装一个即可开始聊天。",
  runningLocally: "在本机运行",
  hint: "按 Enter 发送 · 按 Esc 关闭",
  openInTolvar: "在 Tolvar 中打开",
};
