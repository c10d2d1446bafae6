export default {
  "title": "返信プリセット",
  "none": "プリセット: なし",
  "chip": "プリセット: {name}",
  "choose": "返信プリセット {name}",
  "edit": "プリセット {name} を編集",
  "newPreset": "新しいプリセット…",
  "name": "プリセット名",
  "instruction": "指示",
  "hint": "次の返信への追加の指示。このデバイスに保存されます。",
  "save": "プリセットを保存",
  "delete": "プリセットを削除",
  "refused": "プリセットには名前と指示が必要です。"
};
