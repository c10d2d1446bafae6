// The quick-ask window, Hindi.
export default {
  askTolvar: "Tolvar से पूछें",
  ask: "पूछें",
  stop: "रोकें",
  close: "बंद करें",
  presets: ["आज के मेरे रिमाइंडर का सारांश दें", "एक छोटा फ़ॉलो-अप नोट लिखें", "बाद के लिए एक नोट याद रखें"],
  noModel: "अभी कोई मॉडल इंस्टॉल नहीं है। चैट शुरू करने के लिए एक इंस्टॉल करें।",
  runningLocally: "इसी डिवाइस पर चल रहा है",
  hint: "भेजने के लिए Enter · बंद करने के लिए Esc",
  openInTolvar: "Tolvar में खोलें",
};
