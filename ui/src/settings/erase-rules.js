// Erasing asks for the word itself, not a look-alike.
export function eraseAllowed(typed) {
  return String(typed ?? "").trim() === "ERASE";
}
