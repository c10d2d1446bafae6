// The Sources under an answer and the passage they open, Simplified Chinese.
export default {
  title: "来源",
  forgotten: "此文档已不在这里。它已被忘记，或者从来不是你的文档。",
  fromThisChat: "来自此聊天，{time}",
  fromAChat: "来自一个聊天",
  showMore: "显示更多",
  showLess: "收起",
  brought: "从 {app} 导入",
  anotherApp: "另一个 AI 应用",
  remembered: "由你记住",
  sourceLabel: "来源，{name}",
  opening: "正在打开段落…",
  passageFrom: "来自 {name} 的段落",
  unreadable: "Tolvar 无法打开该文档。",
  close: "关闭",
};
