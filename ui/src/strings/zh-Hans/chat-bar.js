// The model pill and its sheet, Simplified Chinese.
export default {
  model: "模型",
  loaded: "已加载",
  notLoaded: "未加载",
  chooseModel: "选择模型",
  manageModels: "管理模型",
  close: "关闭",
  defaultModel: "默认模型",
  noModelInstalled: "未安装模型",
  tightFit: "(勉强装下)",
  tooBig: "(太大)",
  isDefault: "默认",
  doesntRun: "{label}（暂不能运行）",
  speedWords: {
    fast: "快",
    usable: "可用",
    slow: "慢",
  },
  answersNext: "{name} 将从你的下一条消息开始回答",
};
