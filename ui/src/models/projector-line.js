// Why the model's row says it reads no pictures, in the page's language:
// the app sends a kind (what sat at the picture part's name), never a
// sentence, so that every language words it.
import { modelsScreenText as t } from "../strings/tables/models-screen.js";
import { fill } from "../strings/language.js";

// The row's line for a picture part left out because it is not a file;
// null when it was not left out for that.
export function projectorNotAFile(model) {
  if (model?.projectorLeftOut !== "not_a_file") return null;
  const found = t.projectorFound?.[model.projectorDetail] ?? t.projectorFound?.other;
  return fill(t.projectorNotAFile, { found });
}
