// The model pill and its sheet, Japanese.
export default {
  model: "モデル",
  loaded: "読み込み済み",
  notLoaded: "未読み込み",
  chooseModel: "モデルを選ぶ",
  manageModels: "モデルを管理",
  close: "閉じる",
  defaultModel: "既定のモデル",
  noModelInstalled: "モデルがインストールされていません",
  tightFit: "(ぎりぎり)",
  tooBig: "(大きすぎる)",
  isDefault: "既定",
  doesntRun: "{label}（まだ動きません）",
  speedWords: {
    fast: "速い",
    usable: "まずまず",
    slow: "遅い",
  },
  answersNext: "{name} が次のメッセージから答えます",
};
