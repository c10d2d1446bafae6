// The command palette, the shortcuts sheet and the help sheet, Japanese.
export default {
  palette: "コマンドパレット",
  typeCommand: "コマンドを入力",
  close: "閉じる",
  noMatch: "一致するコマンドはありません。",
  footer: "コマンドパレット · アプリ内のローカル検索",
  escToClose: "Esc で閉じる",
  shortcutsTitle: "キーボードショートカット",
  or: " または ",
  help: "ヘルプ",
  version: "バージョン",
  notAvailable: "利用できません",
  whatsNew: "新機能",
  commands: {
    "new-chat": [
      "新しいチャット",
      "空の会話を始める",
    ],
    "go-today": [
      "今日へ移動",
      "今日やること",
    ],
    "go-chat": [
      "チャットへ移動",
      "会話",
    ],
    "go-models": [
      "モデルへ移動",
      "ライブラリーとダウンロード",
    ],
    "go-network": [
      "ネットワークへ移動",
      "このデバイスから出たもの、Tolvar が確認するタイミング",
    ],
    "go-assistants": [
      "アシスタントへ移動",
      "指示と既定値",
    ],
    "go-memory": [
      "記憶へ移動",
      "Tolvar が覚えていること",
    ],
    "go-settings": [
      "設定へ移動",
      "外観、ショートカット、プライバシー",
    ],
    export: [
      "記憶を書き出す",
      "Tolvar が覚えていることをすべてフォルダーに保存",
      "バックアップ",
    ],
    recovery: [
      "復旧と起動時チェック",
      "起動時に Tolvar が見つけたこと",
    ],
    webhooks: [
      "Webhook",
      "ここで何かが起きたときに別のプログラムに知らせる",
      "ウェブフック",
    ],
    "tool-servers": [
      "ツールサーバー",
      "追加したサーバーの、チャットで使えるツール",
      "MCP",
    ],
    "theme-system": [
      "テーマ：システムに合わせる",
      "外観",
    ],
    "theme-light": [
      "テーマ：ライト",
      "外観",
    ],
    "theme-dark": [
      "テーマ：ダーク",
      "外観",
    ],
    shortcuts: [
      "キーボードショートカット",
      "すべてのショートカット",
    ],
    help: [
      "ヘルプと新機能",
      "使い方、バージョン、最近の変更",
    ],
    about: [
      "Tolvar について",
      "バージョン、ライセンス、このビルドでできないこと",
      "MCP ツールサーバー",
    ],
    feedback: [
      "フィードバックを送る",
      "うまくいかなかったことや変えたいことを教えてください",
    ],
  },
  bindings: {
    "New chat": "新しいチャット",
    "Command palette": "コマンドパレット",
    "Keyboard shortcuts": "キーボードショートカット",
    Settings: "設定",
    Chat: "チャット",
    Models: "モデル",
    Assistants: "アシスタント",
    Memory: "記憶",
    "Read the newest answer aloud": "最新の答えを読み上げる",
    "Stop generating": "生成を止める",
    "Edit your last message": "最後のメッセージを編集",
    "Quit Tolvar": "Tolvar を終了",
  },
  howtos: [
    {
      id: "get-model",
      title: "モデルを入手する",
      steps: "モデルを開き、おすすめのモデルを選んでダウンロードします。ダウンロードの前に Tolvar が確認します。",
    },
    {
      id: "answer-asks",
      title: "Tolvar の確認に答える",
      steps: "何かがインターネットに出る前に Tolvar が確認します。答えとすべての接続はネットワークページに並びます。",
    },
    {
      id: "save-memory",
      title: "記憶を保存する",
      steps: "記憶を開いて「覚える」を選び、事実を入力してカードの「保存」を押します。「保存」を押すまで何も保存されません。",
    },
    {
      id: "ask-sources",
      title: "質問して出典を見る",
      steps: "チャットで質問します。記憶を使った答えには、その下に記憶の名前が示されます。",
    },
    {
      id: "palette",
      title: "どのコマンドも見つける",
      steps: "⌘K (Ctrl+K) でコマンドパレットを開きます。⌘/ (Ctrl+/) ですべてのショートカットを表示します。",
    },
  ],
};
