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
  }
};
