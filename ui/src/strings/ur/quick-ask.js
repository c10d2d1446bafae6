// The quick-ask window, Urdu.
export default {
  askTolvar: "Tolvar سے پوچھیں",
  ask: "پوچھیں",
  stop: "روکیں",
  close: "بند کریں",
  presets: ["آج کی میری یاد دہانیوں کا خلاصہ کریں", "ایک مختصر فالو اپ نوٹ کا مسودہ لکھیں", "بعد کے لیے ایک نوٹ یاد رکھیں"],
  noModel: "ابھی کوئی ماڈل انسٹال نہیں ہے۔ چیٹ شروع کرنے کے لیے ایک انسٹال کریں۔",
  runningLocally: "اسی آلے پر چل رہا ہے",
  hint: "بھیجنے کے لیے Enter · بند کرنے کے لیے Esc",
  openInTolvar: "Tolvar میں کھولیں",
};
