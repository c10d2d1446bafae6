export default {
  "toggle": "チャットの設定",
  "toggleChanged": "チャットの設定（このチャット用に変更済み）",
  "title": "チャットの設定",
  "intro": "このチャットだけに適用されます。",
  "ownSettings": "このチャットは独自の設定を使っています。",
  "followsAssistant": "アシスタントに従っています。",
  "followsModel": "モデルの既定値に従っています。",
  "effort": "思考の深さ",
  "effortHint": "{model} が答える前にどれだけ考えるか。低は速く、高は時間がかかります。",
  "labels": {
    "temperature": "温度",
    "topP": "Top P",
    "maxTokens": "最長の回答"
  },
  "hints": {
    "temperature": "低いほど安定し、高いほど多様になります。",
    "topP": "単語の選択を最も可能性の高いグループに絞ります。",
    "maxTokens": "1 回の回答の長さをトークン数で制限します。"
  },
  "emptyAssistant": "空欄ならアシスタントに従います。",
  "emptyModel": "空欄ならモデルの既定値に従います。",
  "choices": {
    "temperature": [
      "0.0: 正確",
      "0.3: 安定",
      "0.7: バランス",
      "1.0: 創造的",
      "1.4: 探索的"
    ],
    "topP": [
      "0.5: 集中",
      "0.8: バランス",
      "0.9: 自然",
      "0.95: 幅広い",
      "1.0: すべて"
    ]
  },
  "tokens": "{n} トークン",
  "modelDefault": "モデルの既定値",
  "errors": {
    "temperature": "0 から 5 の数値。空欄ならアシスタントに従います。",
    "topP": "0 から 1 の数値。空欄ならアシスタントに従います。",
    "maxTokens": "1 以上の整数。空欄ならアシスタントに従います。"
  },
  "resetAssistant": "アシスタントの既定値に戻す",
  "resetModel": "既定値に戻す",
  "resetTip": "このチャットはアシスタントに従っているため、戻すものはありません。",
  "cancel": "キャンセル",
  "save": "保存",
  "saving": "保存中…",
  "fixFirst": "まず印の付いた欄を直してください。",
  "saved": "チャットの設定を保存しました。次の回答から適用されます。",
  "savedFirst": "チャットの設定を保存しました。最初のメッセージから適用されます。",
  "cloudLine": "追加したサーバーでは、アシスタントと同じように、これらの数値がメッセージごとに {host} に送られます。",
  "followsNow": "このチャットはアシスタントに従うようになりました。",
  "failed": "チャットの設定を{action}できませんでした: {reason}",
  "actionSaved": "保存",
  "actionReset": "リセット",
  "noThread": "このチャットはもう存在しません。"
};
