// Settings words, Simplified Chinese.
export default {
  "on": "开",
  "off": "关",
  "title": "设置",
  "listLabel": "设置分区",
  "sections": {
    "general": "语言",
    "appearance": "外观",
    "chat": "聊天",
    "shortcuts": "快捷键",
    "voice": "语音",
    "personalize": "个性化",
    "performance": "性能",
    "models": "引擎",
    "privacy": "隐私",
    "permissions": "权限",
    "receipt": "隐私回执",
    "applock": "应用锁",
    "export": "备份",
    "devices": "共享",
    "cloud": "服务器",
    "recovery": "重置",
    "developer": "开发者",
    "advanced": "高级",
    "tools": "工具服务器",
    "apis": "API",
    "help": "帮助",
    "feedback": "反馈",
    "about": "关于"
  },
  "groups": {
    "general": "通用",
    "assistant": "AI 与助手",
    "privacy": "隐私与安全",
    "data": "数据与设备",
    "support": "支持"
  },
  "routeRows": {
    "assistants": "助手",
    "schedules": "计划",
    "network": "网络"
  },
  "needsLook": "需要查看",
  "searchLabel": "搜索设置",
  "resultsLabel": "匹配的设置",
  "noMatch": "没有叫这个名字的设置",
  "clearSearch": "清除搜索",
  "reading": "正在读取你的设置…",
  "tryAgain": "重试",
  "upgradeNotice": "Tolvar 已不再提供云端模型。你的密钥已从此设备删除。你以前的聊天仍在这里。",
  "review": "查看",
  "reviewLabel": "查看：{text}",
  "dismiss": "在下次启动前隐藏",
  "more": " 另有 {n} 项。",
  "notBuilt": "此分区尚未完成。",
  "problems": {
    "blocked": "Tolvar 无法打开你的数据。",
    "readingStopped": "文档读取已中断。",
    "readingStoppedNamed": "文档读取已中断：{name}。",
    "didNotFinish": {
      "correctionReview": "一次更正审核未完成。",
      "extractionRun": "一份文档的读取未完成。",
      "forget": "一次遗忘未完成。",
      "export": "一次导出未完成。",
      "other": "一项操作未完成。"
    },
    "engine": "模型引擎未能启动。",
    "engineMissing": "此安装缺少 Tolvar 的引擎。请重新安装 Tolvar。",
    "custody": "你的存储控制尚未全部验证。"
  }
};
