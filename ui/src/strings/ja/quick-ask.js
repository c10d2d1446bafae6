// The quick-ask window, Japanese.
export default {
  askTolvar: "Tolvar に質問",
  ask: "質問",
  stop: "停止",
  close: "閉じる",
  presets: ["今日のリマインダーをまとめて", "短いフォローアップのメモを下書きして", "あとで使うメモを覚えておいて"],
  noModel: "まだモデルがインストールされていません。チャットを始めるにはインストールしてください。",
  runningLocally: "この端末で動作中",
  hint: "Enter で送信 · Esc で閉じる",
  openInTolvar: "Tolvar で開く",
};
