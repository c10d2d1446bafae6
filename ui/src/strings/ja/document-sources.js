// The Sources under an answer and the passage they open, Japanese.
export default {
  title: "出典",
  forgotten: "このドキュメントはもうありません。忘れられたか、もともとあなたのものではありませんでした。",
  fromThisChat: "このチャットから、{time}",
  fromAChat: "チャットから",
  showMore: "もっと見る",
  showLess: "表示を減らす",
  brought: "{app} から取り込み",
  anotherApp: "別の AI アプリ",
  remembered: "あなたが覚えさせた内容",
  sourceLabel: "出典、{name}",
  opening: "該当箇所を開いています…",
  passageFrom: "{name} の該当箇所",
  unreadable: "Tolvar はそのドキュメントを開けませんでした。",
  close: "閉じる",
};
