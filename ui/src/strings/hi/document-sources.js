// The Sources under an answer and the passage they open, Hindi.
export default {
  title: "स्रोत",
  forgotten: "यह दस्तावेज़ अब यहाँ नहीं है। इसे भुला दिया गया, या यह कभी आपका था ही नहीं।",
  fromThisChat: "इसी चैट से, {time}",
  fromAChat: "किसी चैट से",
  showMore: "और दिखाएँ",
  showLess: "कम दिखाएँ",
  brought: "{app} से लाया गया",
  anotherApp: "कोई दूसरा AI ऐप",
  remembered: "आपने याद रखवाया",
  sourceLabel: "स्रोत, {name}",
  opening: "अंश खोला जा रहा है…",
  passageFrom: "{name} से अंश",
  unreadable: "Tolvar वह दस्तावेज़ नहीं खोल सका।",
  close: "बंद करें",
};
