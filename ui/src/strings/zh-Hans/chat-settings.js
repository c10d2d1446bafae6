export default {
  "toggle": "聊天设置",
  "toggleChanged": "聊天设置（已为此聊天更改）",
  "title": "聊天设置",
  "intro": "仅适用于此聊天。",
  "ownSettings": "此聊天使用自己的设置。",
  "followsAssistant": "跟随助手。",
  "followsModel": "跟随模型默认值。",
  "effort": "思考程度",
  "effortHint": "{model} 回答前思考多少。低更快，高耗时更长。",
  "labels": {
    "temperature": "温度",
    "topP": "Top P",
    "maxTokens": "最长回答"
  },
  "hints": {
    "temperature": "越低越稳定，越高越多样。",
    "topP": "将用词限制在最可能的一组中。",
    "maxTokens": "限制一次回答的长度（以词元计）。"
  },
  "emptyAssistant": "留空则跟随助手。",
  "emptyModel": "留空则跟随模型默认值。",
  "choices": {
    "temperature": [
      "0.0：精确",
      "0.3：稳定",
      "0.7：均衡",
      "1.0：创意",
      "1.4：探索"
    ],
    "topP": [
      "0.5：集中",
      "0.8：均衡",
      "0.9：自然",
      "0.95：宽泛",
      "1.0：完整"
    ]
  },
  "tokens": "{n} 个词元",
  "modelDefault": "模型默认值",
  "errors": {
    "temperature": "0 到 5 之间的数字，或留空以跟随助手。",
    "topP": "0 到 1 之间的数字，或留空以跟随助手。",
    "maxTokens": "至少为 1 的整数，或留空以跟随助手。"
  },
  "resetAssistant": "重置为助手默认值",
  "resetModel": "重置为默认值",
  "resetTip": "此聊天跟随其助手，因此这里没有可重置的内容。",
  "cancel": "取消",
  "save": "保存",
  "saving": "正在保存…",
  "fixFirst": "请先修正标记的输入框。",
  "saved": "聊天设置已保存，从下一个回答起生效。",
  "savedFirst": "聊天设置已保存。将从你的第一条消息开始生效。",
  "cloudLine": "使用你添加的服务器时，这些数值会随每条消息发送到 {host}，与助手的做法相同。",
  "followsNow": "此聊天现在跟随助手。",
  "failed": "无法{action}聊天设置：{reason}",
  "actionSaved": "保存",
  "actionReset": "重置",
  "noThread": "此聊天已不存在。"
};
