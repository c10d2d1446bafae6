// Whether a host's status bar is drawn for a light page. The first-paint
// script and later theme changes must give the same answer.
export function lightStatusBar(theme, pack, systemDark) {
  if (pack === "aurora" || pack === "orbit" || pack === "circuit") return false;
  if (pack === "holo") return true;
  if (theme === "dark") return false;
  if (theme === "light") return true;
  return !systemDark;
}
