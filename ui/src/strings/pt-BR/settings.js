// Settings words this foundation shows, Portuguese (Brazil).
export default {
  on: "Ativado",
  off: "Desativado",
};
