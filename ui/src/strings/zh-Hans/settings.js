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
  },
  "privacy": {
    "lead": "用简单的话说明 Tolvar 如何处理你的数据。",
    "onDevice": "你的聊天、记忆和文档保存在{device}上。",
    "howTitle": "Tolvar 如何保护你的隐私",
    "points": [
      {
        "bold": "你的记忆、聊天和文档保存在你自己设备上的数据文件夹中",
        "rest": "。应用没有分析功能，也不会向我们发送使用报告。Tolvar 不会把你的聊天发送给任何 AI 服务。只有你添加的服务器会在你允许后收到聊天文本。"
      },
      {
        "bold": "Tolvar 可以为基本功能联网",
        "rest": "，例如下载模型。只有在你开始时才会这样做。下载只按名称请求文件，不携带任何关于你的信息。"
      },
      {
        "bold": "应用只在你要求或某项功能需要时才连接互联网",
        "rest": "。"
      },
      {
        "bold": "Tolvar 在把你的话发送到互联网之前会先询问。",
        "rest": " 默认情况下，它第一次为新的目的使用某个网站时会询问，并向你显示确切的文本。你可以在下方选择每次都询问，或从不询问、只做记录。"
      },
      {
        "bold": "这些承诺由 Tolvar 自己遵守，而不是{device}系统。",
        "rest": " 要核实，请打开网络页面。它列出了 Tolvar 建立的每个连接。"
      }
    ],
    "webSearch": "网页搜索",
    "webSearchOff": "关。不搜索任何内容。",
    "webSearchOn": "开。每次搜索都会先询问并显示搜索词。",
    "service": "搜索服务",
    "serviceHint": "你确认后网页搜索发送到哪里。",
    "builtIn": "内置默认",
    "custom": "自定义搜索网址",
    "customHint": "使用 https:// 地址，或本地网络中的 http:// 地址，例如自建的 SearXNG 实例。",
    "urlError": "请输入有效的 https:// 搜索网址，或本地网络中的 http:// 地址。",
    "save": "保存",
    "mask": "网页搜索前隐藏个人信息",
    "maskHint": "发送网页查询前去除个人姓名、电话号码和私人记忆",
    "unmaskedTitle": "在网页搜索中发送个人数据？",
    "unmaskedBody": "个人信息将按输入原样发送。",
    "cancel": "取消",
    "turnOn": "开启",
    "crashOffer": "崩溃后提议发送报告",
    "crashOfferOn": "开。在崩溃、应用无响应、恢复界面或启动未完成之后，Tolvar 会询问一次，并在发送任何内容前向你显示每个字。",
    "crashOfferOff": "关。Tolvar 从不询问，也没有任何内容离开设备。"
  },
  "general": {
    "basics": "基本",
    "model": "模型",
    "language": "语言",
    "system": "系统默认（{name}）",
    "languageHint": "屏幕上的文字。你的聊天和记忆不会改变。",
    "drafts": "英语以外的语言是草稿，正在等待母语者审阅。",
    "sendKey": "发送消息的按键",
    "sendKeyHint": "另一个键用于换行。",
    "keepRunning": "在系统托盘中保持运行",
    "keepRunningHint": "关闭窗口时 Tolvar 会隐藏到系统托盘而不是退出。可从那里再次打开。",
    "idleUnload": "闲置后卸载模型",
    "idleUnloadHint": "多久不用后模型离开内存。“从不”会一直保持加载。",
    "never": "从不",
    "oneHour": "1 小时后",
    "hours": "{n} 小时后",
    "minutes": "{n} 分钟后"
  },
  "appearance": {
    "lead": "更改立即生效，并保留到下次。",
    "theme": "主题",
    "themeHint": "“系统”跟随{device}的浅色或深色设置。",
    "system": "系统",
    "light": "浅色",
    "dark": "深色",
    "colour": "强调色",
    "colourHint": "强调色和界面表面。主题仍决定浅色、深色或跟随设备。",
    "defaultColour": "默认",
    "ocean": "海洋",
    "forest": "森林",
    "ember": "余烬"
  },
  "chatSection": {
    "lead": "字体、阅读密度和回复动画。",
    "textSize": "文字大小",
    "textSizeHint": "{size} px。介于 {min} 和 {max} 之间。",
    "pixels": "{size} 像素",
    "followUps": "显示后续问题建议",
    "followUpsHint": "回答之后，显示最多三个在此设备上生成的简短问题。回复较慢的模型不提供建议。"
  },
};
