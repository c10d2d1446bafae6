// The engine section's words, Japanese.
export default {
  library: "ライブラリ、ダウンロード、エンジン設定",
  libraryHint: "モデルのインストール、削除、調整はモデルページで行います。",
  openModels: "モデルを開く",
  showLarger: "{device}より大きいモデルを表示",
  showLargerHint: "既定ではオフです。オンにしない限り、「見つける」には{device}のメモリに収まるモデルだけが表示されます。",
  keepChats: "長いチャットを準備しておく",
  keepChatsHint: "各チャットの位置をこのデバイスに保存し、長いチャットに戻ったときに早く応答します。チャットと一緒に削除されます。",
  reuse: "以前のテキストを再利用",
  reuseHint: "以前の言い回しを繰り返す返答を速くします。言葉は変わりません。",
  toolCalls: "ツール呼び出しを有効に保つ",
  toolCallsHint: "小さなモデルでも、ツールへの要求を常に正しい形にします。",
  thermalGuard: "発熱ガード",
  thermalGuardHint: "このデバイスが危険なほど熱くなると、生成中の返答を止めて冷まします。オフのときは警告だけを表示します。",
};
