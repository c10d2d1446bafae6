// Settings words, Japanese.
export default {
  "on": "オン",
  "off": "オフ",
  "title": "設定",
  "listLabel": "設定のセクション",
  "sections": {
    "general": "言語",
    "appearance": "外観",
    "chat": "チャット",
    "shortcuts": "ショートカット",
    "voice": "音声",
    "personalize": "パーソナライズ",
    "performance": "パフォーマンス",
    "models": "エンジン",
    "privacy": "プライバシー",
    "permissions": "アクセス許可",
    "receipt": "プライバシーレシート",
    "applock": "アプリロック",
    "export": "バックアップ",
    "devices": "共有",
    "cloud": "サーバー",
    "recovery": "リセット",
    "developer": "開発者",
    "advanced": "詳細",
    "tools": "ツールサーバー",
    "apis": "API",
    "help": "ヘルプ",
    "feedback": "フィードバック",
    "about": "情報"
  },
  "groups": {
    "general": "一般",
    "assistant": "AI とアシスタント",
    "privacy": "プライバシーとセキュリティ",
    "data": "データとデバイス",
    "support": "サポート"
  },
  "routeRows": {
    "assistants": "アシスタント",
    "schedules": "スケジュール",
    "network": "ネットワーク"
  },
  "needsLook": "確認が必要",
  "searchLabel": "設定を検索",
  "resultsLabel": "一致する設定",
  "noMatch": "その名前の設定はありません",
  "clearSearch": "検索をクリア",
  "reading": "設定を読み込んでいます…",
  "tryAgain": "再試行",
  "upgradeNotice": "クラウドモデルは Tolvar からなくなりました。キーはこのデバイスから削除されました。以前のチャットはそのまま残っています。",
  "review": "確認",
  "reviewLabel": "確認: {text}",
  "dismiss": "次回起動まで非表示",
  "more": " ほか {n} 件。",
  "notBuilt": "このセクションはまだできていません。",
  "problems": {
    "blocked": "Tolvar はデータを開けませんでした。",
    "readingStopped": "ドキュメントの読み込みが止まりました。",
    "readingStoppedNamed": "ドキュメントの読み込みが止まりました: {name}。",
    "didNotFinish": {
      "correctionReview": "修正の確認が完了しませんでした。",
      "extractionRun": "ドキュメントの読み込みが完了しませんでした。",
      "forget": "忘れる処理が完了しませんでした。",
      "export": "エクスポートが完了しませんでした。",
      "other": "処理が完了しませんでした。"
    },
    "engine": "モデルエンジンが起動しませんでした。",
    "engineMissing": "このインストールには Tolvar のエンジンがありません。Tolvar を再インストールしてください。",
    "custody": "ストレージの保護設定がすべて確認できていません。"
  },
  "privacy": {
    "lead": "Tolvar があなたのデータをどう扱うかを、わかりやすく。",
    "onDevice": "チャット、記憶、ドキュメントは {device} に保存されています。",
    "howTitle": "Tolvar がプライバシーを守る方法",
    "points": [
      {
        "bold": "記憶、チャット、ドキュメントは、あなた自身のデバイスのデータフォルダーに保存されます",
        "rest": "。アプリには分析機能がなく、利用状況のレポートを私たちに送りません。Tolvar はチャットをどの AI サービスにも送りません。チャットの文章を受け取るのは、あなたが追加したサーバーだけで、あなたが許可した後に限ります。"
      },
      {
        "bold": "Tolvar は基本機能のために接続することがあります",
        "rest": "。たとえばモデルのダウンロードです。あなたが始めたときだけ行います。ダウンロードはファイルを名前で求めるだけで、あなたに関する情報は含みません。"
      },
      {
        "bold": "アプリがインターネットに接続するのは、あなたが求めたときか機能が必要なときだけです",
        "rest": "。"
      },
      {
        "bold": "Tolvar はあなたの言葉をインターネットに送る前に確認します。",
        "rest": " 既定では、ウェブサイトを新しい目的で初めて使うときに確認し、送る文章をそのまま表示します。下で、毎回確認するか、確認せず記録だけにするかを選べます。"
      },
      {
        "bold": "これらの約束を守るのは Tolvar 自身で、{device} システムではありません。",
        "rest": " 確かめるにはネットワークのページを開いてください。Tolvar が行ったすべての接続が載っています。"
      }
    ],
    "webSearch": "ウェブ検索",
    "webSearchOff": "オフ。何も検索しません。",
    "webSearchOn": "オン。検索のたびに先に確認し、言葉を表示します。",
    "service": "検索サービス",
    "serviceHint": "確認したウェブ検索の送信先です。",
    "builtIn": "内蔵の既定",
    "custom": "カスタム検索 URL",
    "customHint": "https:// のアドレス、またはローカルネットワークの http:// アドレス（自分で運用する SearXNG など）を使ってください。",
    "urlError": "有効な https:// の検索 URL、またはローカルネットワークの http:// アドレスを入力してください。",
    "save": "保存",
    "mask": "ウェブ検索の前に個人情報を隠す",
    "maskHint": "ウェブ検索を送る前に、個人名、電話番号、プライベートな記憶を取り除きます",
    "unmaskedTitle": "ウェブ検索で個人データを送りますか？",
    "unmaskedBody": "個人情報が入力したとおりに送られます。",
    "cancel": "キャンセル",
    "turnOn": "オンにする",
    "crashOffer": "クラッシュ後にレポート送信を提案",
    "crashOfferOn": "オン。クラッシュ、応答しなくなったアプリ、回復画面、完了しなかった起動の後に一度だけ確認し、送る前にすべての言葉を表示します。",
    "crashOfferOff": "オフ。Tolvar は確認せず、何もデバイスの外に出ません。"
  },
  "general": {
    "basics": "基本",
    "model": "モデル",
    "language": "言語",
    "system": "システムの既定（{name}）",
    "languageHint": "画面の言葉です。チャットや記憶は変わりません。",
    "drafts": "英語以外の言語は、ネイティブスピーカーの確認を待つ下書きです。",
    "sendKey": "メッセージの送信キー",
    "sendKeyHint": "もう一方のキーで改行します。",
    "keepRunning": "システムトレイで実行を続ける",
    "keepRunningHint": "ウィンドウを閉じると、終了せずにシステムトレイに隠れます。そこから再び開けます。",
    "idleUnload": "アイドル後にモデルを解放",
    "idleUnloadHint": "使われないままモデルがメモリから外れるまでの時間です。「しない」で読み込んだままにします。",
    "never": "しない",
    "oneHour": "1 時間後",
    "hours": "{n} 時間後",
    "minutes": "{n} 分後"
  },
  "appearance": {
    "lead": "変更はすぐに反映され、次回も保たれます。",
    "theme": "テーマ",
    "themeHint": "「システム」は{device}のライト/ダーク設定に従います。",
    "system": "システム",
    "light": "ライト",
    "dark": "ダーク",
    "colour": "アクセントカラー",
    "colourHint": "アクセントと面の色です。ライト・ダーク・デバイスの選択はテーマで決まります。",
    "defaultColour": "既定",
    "ocean": "オーシャン",
    "forest": "フォレスト",
    "ember": "エンバー"
  },
  "chatSection": {
    "lead": "文字、読みやすさの密度、応答のアニメーション。",
    "textSize": "文字サイズ",
    "textSizeHint": "{size} px。{min}〜{max}。",
    "pixels": "{size} ピクセル",
    "followUps": "フォローアップの提案を表示",
    "followUpsHint": "回答の後に、このデバイスで作られた短い質問を最大 3 つ表示します。応答の遅いモデルには提案がありません。"
  },
};
