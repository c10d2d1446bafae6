// The Sources under an answer and the passage they open, Urdu.
export default {
  title: "ذرائع",
  forgotten: "یہ دستاویز اب یہاں نہیں ہے۔ اسے بھلا دیا گیا، یا یہ کبھی آپ کی تھی ہی نہیں۔",
  fromThisChat: "اسی چیٹ سے، {time}",
  fromAChat: "کسی چیٹ سے",
  showMore: "مزید دکھائیں",
  showLess: "کم دکھائیں",
  brought: "{app} سے لایا گیا",
  anotherApp: "کوئی اور AI ایپ",
  remembered: "آپ نے یاد رکھوایا",
  sourceLabel: "ذریعہ، {name}",
  opening: "اقتباس کھولا جا رہا ہے…",
  passageFrom: "{name} سے اقتباس",
  unreadable: "Tolvar وہ دستاویز نہیں کھول سکا۔",
  close: "بند کریں",
};
