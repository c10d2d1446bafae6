// The Sources under an answer and the passage they open, Turkish.
export default {
  title: "Kaynaklar",
  forgotten: "Bu belge artık burada değil. Unutuldu ya da hiç sizin olmadı.",
  fromThisChat: "Bu sohbetten, {time}",
  fromAChat: "Bir sohbetten",
  showMore: "Daha fazla göster",
  showLess: "Daha az göster",
  brought: "{app} uygulamasından getirildi",
  anotherApp: "başka bir yapay zekâ uygulaması",
  remembered: "Sizin hatırlattığınız",
  sourceLabel: "Kaynak, {name}",
  opening: "Bölüm açılıyor…",
  passageFrom: "{name} belgesinden bölüm",
  unreadable: "Tolvar bu belgeyi açamadı.",
  close: "Kapat",
};
