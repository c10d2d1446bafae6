// The command palette, the shortcuts sheet and the help sheet, Simplified Chinese.
export default {
  palette: "命令面板",
  typeCommand: "输入命令",
  close: "关闭",
  noMatch: "没有匹配的命令。",
  footer: "命令面板 · 应用内本地搜索",
  escToClose: "按 Esc 关闭",
  shortcutsTitle: "键盘快捷键",
  or: " 或 ",
  help: "帮助",
  version: "版本",
  notAvailable: "不可用",
  whatsNew: "新功能",
  commands: {
    "new-chat": [
      "新建聊天",
      "开始一段空白对话",
    ],
    "go-today": [
      "前往今天",
      "今天需要你处理的事",
    ],
    "go-chat": [
      "前往聊天",
      "对话",
    ],
    "go-models": [
      "前往模型",
      "资料库和下载",
    ],
    "go-network": [
      "前往网络",
      "哪些内容离开了此设备，以及 Tolvar 何时询问",
    ],
    "go-assistants": [
      "前往助手",
      "说明和默认设置",
    ],
    "go-memory": [
      "前往记忆",
      "Tolvar 记得的内容",
    ],
    "go-settings": [
      "前往设置",
      "外观、快捷键、隐私",
    ],
    export: [
      "导出你的记忆",
      "将 Tolvar 记得的一切保存到文件夹",
      "备份",
    ],
    recovery: [
      "恢复和启动检查",
      "Tolvar 启动时发现的情况",
    ],
    webhooks: [
      "Webhook",
      "在这里发生事情时通知另一个程序",
      "网络钩子",
    ],
    "tool-servers": [
      "工具服务器",
      "你添加的服务器上、聊天可以使用的工具",
      "MCP",
    ],
    "theme-system": [
      "主题：跟随系统",
      "外观",
    ],
    "theme-light": [
      "主题：浅色",
      "外观",
    ],
    "theme-dark": [
      "主题：深色",
      "外观",
    ],
    shortcuts: [
      "键盘快捷键",
      "所有快捷键",
    ],
    help: [
      "帮助和新功能",
      "操作指南、版本和最近的更改",
    ],
    about: [
      "关于 Tolvar",
      "版本、许可证以及此版本不能做的事",
      "MCP 工具服务器",
    ],
    feedback: [
      "发送反馈",
      "告诉我们哪里出了问题或你想改变什么",
    ],
  },
  bindings: {
    "New chat": "新建聊天",
    "Command palette": "命令面板",
    "Keyboard shortcuts": "键盘快捷键",
    Settings: "设置",
    Chat: "聊天",
    Models: "模型",
    Assistants: "助手",
    Memory: "记忆",
    "Read the newest answer aloud": "朗读最新回答",
    "Stop generating": "停止生成",
    "Edit your last message": "编辑你的上一条消息",
    "Quit Tolvar": "退出 Tolvar",
  },
  howtos: [
    {
      id: "get-model",
      title: "获取模型",
      steps: "打开“模型”，选择推荐的模型并下载。下载开始前 Tolvar 会询问。",
    },
    {
      id: "answer-asks",
      title: "回答 Tolvar 的询问",
      steps: "任何内容联网之前 Tolvar 都会询问。你的回答和每个连接都列在网络页面上。",
    },
    {
      id: "save-memory",
      title: "保存一条记忆",
      steps: "打开“记忆”，选择“记住”，输入一个事实，然后在卡片上点“保存”。点“保存”之前不会保存任何内容。",
    },
    {
      id: "ask-sources",
      title: "提问并查看来源",
      steps: "在“聊天”中提问。用到你记忆的回答会在下方列出它们。",
    },
    {
      id: "palette",
      title: "查找任何命令",
      steps: "按 ⌘K (Ctrl+K) 打开命令面板。⌘/ (Ctrl+/) 列出所有快捷键。",
    },
  ],
};
