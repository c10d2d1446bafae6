// Why the model's row says it reads no pictures, in the page's language:
// the app sends a kind (what sat at the picture part's name), never a
// sentence, so that every language words it.
import { modelsScreenText as t } from "../strings/tables/models-screen.js";
import { errorsText } from "../strings/tables/errors.js";
import { fill } from "../strings/language.js";

// The row's line for a picture part left out because it is not a file;
// null when it was not left out for that. What was found is worded as every
// door that refuses a name that is not a file words it.
export function projectorNotAFile(model) {
  if (model?.projectorLeftOut !== "not_a_file") return null;
  const found = errorsText.notAFileFound[model.projectorDetail] ?? errorsText.notAFileFound.other;
  return fill(t.projectorNotAFile, { found });
}

// The row's one line for a picture part left out, whatever the cause: not
// a file, it ended the engine, or the engine could not use it.
export function projectorLine(model) {
  if (!model?.projectorLeftOut) return null;
  if (model.projectorLeftOut === "not_a_file") return projectorNotAFile(model);
  return model.projectorLeftOut === "ended_engine" ? t.projectorEnded : t.projectorRefused;
}
