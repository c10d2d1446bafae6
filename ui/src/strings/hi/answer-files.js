export default {
  saveAs: "इस रूप में सहेजें…",
  saveMenu: "यह जवाब इस रूप में सहेजें",
  md: "Markdown",
  txt: "सादा पाठ",
  html: "HTML दस्तावेज़",
  pdf: "PDF दस्तावेज़",
  savedAs: "{name} के रूप में सहेजा गया",
  saveFailed: "यह फ़ाइल सहेजी नहीं जा सकी।",
  pdfLossy: "{name} के रूप में सहेजा गया। कुछ अक्षर PDF के फ़ॉन्ट में नहीं हैं और \"?\" दिखते हैं; उन्हें रखने के लिए HTML में सहेजें।",
  saveHtml: "HTML में सहेजें",
};
