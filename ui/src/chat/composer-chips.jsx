// What waits above the field: the files to send, the notice that the model
// cannot see the pictures, the folder the tools may read, and the notice
// that the chat is getting long.
import { useEffect, useState } from "preact/hooks";
import { chatSettingsText as st } from "../strings/tables/chat-settings.js";
import { chatBarText } from "../strings/tables/chat-bar.js";
import { chatText } from "../strings/tables/chat.js";
import { settingsStore } from "../state/settings.js";
import { fill } from "../strings/language.js";
import { call } from "../ipc/client.js";
import { formatSize } from "../models/names.js";
import { startNewChat, startTemporaryChat } from "../shell/new-chat.js";
import { attachmentIcon, contextLevel, folderName, seeingModel, tokensText, toolsFolderLine, tooManyPicturesWords } from "./composer-items.js";

// Letters every font has: the window may have no emoji font.
export const ICONS = { image: "IMG", pdf: "PDF", code: "</>", text: "TXT" };

const isImage = (a) => a?.kind === "image" || String(a?.mime ?? "").startsWith("image/");

// The model of this device the next question goes to, with the usable
// models and the default's id; null for a server or a paired computer,
// which say what they take in their own notices.
function localChoice(store) {
  const settings = settingsStore().settings.value ?? {};
  const defaultId = settings.defaultModel?.model ?? store.defaultModelId.value?.model ?? null;
  const key = store.selectedModelKey.value;
  if (key.startsWith("cloud:") || key.startsWith("link:")) return null;
  const models = store.usableModels.value;
  return { model: models.find((m) => m.id === (key || defaultId)), models, defaultId };
}

// Said before sending: the pictures to send, or those already in the chat,
// are not seen by the chosen model of this device.
export function BlindPictures({ store }) {
  const choice = localChoice(store);
  if (!choice?.model || choice.model.vision) return null;
  const { models, defaultId } = choice;
  const attached = store.composerAttachments.value.some(isImage);
  const earlier = !attached && store.messages.value.some((m) => m.role === "user" && (m.attachments ?? []).some(isImage));
  if (!attached && !earlier) return null;
  const other = seeingModel(models, defaultId);
  return (
    <p class="composer-status" role="status" data-testid="composer-blind-pictures">
      {attached ? chatBarText.blindPictures : chatBarText.blindChatPictures}
      {other ? (
        <button type="button" class="btn btn-quiet btn-small" data-testid="use-vision-model"
          onClick={() => store.chooseModel(other.id)}>{fill(chatText.useModel, { name: other.name ?? other.id })}</button>
      ) : null}
    </p>
  );
}

// Said as soon as a picture past the most one question sends is attached:
// which will not be sent. The most is the core's, the count the turn uses
// (fewer than usual for a projector whose pictures are heavy); until the
// meter has said it, nothing is said.
export function TooManyPictures({ store }) {
  if (!localChoice(store)?.model?.vision) return null;
  const most = store.contextUsage.value?.pictures;
  if (!Number.isInteger(most) || most < 1) return null;
  const pictures = store.composerAttachments.value.filter(isImage);
  if (pictures.length <= most) return null;
  const left = pictures.slice(most);
  const names = left.map((a) => a.name).join(", ");
  return (
    <p class="composer-status" role="status" data-testid="composer-too-many-pictures">
      {fill(tooManyPicturesWords(most, left.length, chatBarText), { n: most, names })}
    </p>
  );
}

export function FileChips({ store, plus }) {
  const files = store.composerAttachments.value;
  if (!files.length) return null;
  const t = st.composer;
  return (
    <ul class="composer-chips" aria-label={t.filesToSend} data-testid="composer-files">
      {files.map((a) => {
        const icon = attachmentIcon(a);
        const name = icon === "image" ? fill(t.photo, { name: a.name }) : a.name;
        return (
          <li class="composer-chip" data-testid="composer-file" data-icon={icon}>
            {icon === "image" && a.thumbnail
              ? <img class="chip-thumb" alt="" src={`data:image/jpeg;base64,${a.thumbnail}`} />
              : <span class="chip-icon" aria-hidden="true">{ICONS[icon]}</span>}
            <span class="chip-name">{name}</span>
            <span class="muted small">{formatSize(a.bytes)}</span>
            <button type="button" class="icon-btn" data-testid="composer-file-remove" aria-label={fill(t.remove, { name: a.name })}
              title={fill(t.remove, { name: a.name })}
              onClick={() => { store.removeAttachment(a.id); plus.current?.focus(); }}>×</button>
          </li>
        );
      })}
    </ul>
  );
}

// The pages read for the next message; a page without a title shows its address.
export function PageChips({ store, plus }) {
  const pages = store.composerPages.value;
  const searching = store.searchWeb.value;
  if (!pages.length && !searching) return null;
  const t = st.composer;
  return (
    <ul class="composer-chips" aria-label={t.pagesToSend} data-testid="composer-pages">
      {searching ? (
        <li class="composer-chip" data-testid="composer-search-web">
          <span class="chip-icon" aria-hidden="true">🔎</span>
          <span class="chip-name">{t.searchWeb}</span>
          <button type="button" class="icon-btn" data-testid="composer-search-web-off" aria-label={fill(t.remove, { name: t.searchWeb })}
            title={fill(t.remove, { name: t.searchWeb })} onClick={() => { store.toggleSearchWeb(); plus.current?.focus(); }}>×</button>
        </li>
      ) : null}
      {pages.map((p) => {
        const name = p.title || p.url;
        return (
          <li class="composer-chip" data-testid="composer-page">
            <span class="chip-icon" aria-hidden="true">🌐</span>
            <span class="chip-name" title={p.url} dir="auto">{name}</span>
            <button type="button" class="icon-btn" data-testid="composer-page-remove" aria-label={fill(t.removePage, { title: name })}
              title={fill(t.removePage, { title: name })} onClick={() => { store.removePage(p.url); plus.current?.focus(); }}>×</button>
          </li>
        );
      })}
    </ul>
  );
}

export function ToolsFolder({ store }) {
  const folder = store.toolsFolder.value;
  useEffect(() => {
    call("pickers_folder_get").then((p) => { store.toolsFolder.value = typeof p === "string" ? p : null; }, () => {});
  }, []);
  if (!folder) return null;
  const t = st.composer;
  const name = folderName(folder);
  return (
    <p class="composer-status" data-testid="composer-tools-folder">
      {fill(toolsFolderLine(store.installedModels.value.find((m) => m?.id === store.selectedModelKey.value), t), { folder: name })}
      <button type="button" class="btn btn-quiet btn-small" data-testid="composer-tools-folder-stop"
        onClick={() => call("pickers_folder_set", { path: null }).then((p) => { store.toolsFolder.value = typeof p === "string" ? p : null; }, () => {})}>
        {fill(t.stopSharing, { folder: name })}
      </button>
    </p>
  );
}

// Outside a temporary chat the notice also offers to continue from a
// summary, where the core says there is something a summary can shorten.
// While the summary is written the notice says so; once one could not be,
// it says that in the offer's place, the reason behind Details.
export function ContextNotice({ store }) {
  const [details, setDetails] = useState(false);
  const usage = store.contextUsage.value;
  const level = contextLevel(usage);
  const open = store.openThreadId.value;
  const writing = !!open && store.summarising.value === open;
  const refusal = store.summaryRefused.value;
  if (!level && !writing && !refusal) return null;
  const t = st.composer;
  const limit = Math.round(usage?.limit ?? 0);
  const used = Math.min(Math.round(usage?.used ?? 0), limit);
  const temporary = !!store.temporary.value;
  return (
    <div class="composer-banner context-notice" data-testid="context-notice" data-level={writing ? "writing" : level ?? "warn"}>
      {writing ? (
        <span role="status" data-testid="context-summarising"><span class="spinner" aria-hidden="true" />{t.summaryWriting}</span>
      ) : refusal ? (
        <span role="alert" data-testid="context-summary-failed">{refusal.sentence}</span>
      ) : <span>{t.longChat}</span>}
      {!writing ? (
        <button type="button" class="btn btn-quiet btn-small" data-testid="context-new-chat"
          onClick={temporary ? startTemporaryChat : startNewChat}>{t.newChat}</button>
      ) : null}
      {!temporary && !writing && !refusal && usage?.summarisable === true && (
        <button type="button" class="btn btn-quiet btn-small" data-testid="context-compact"
          disabled={store.busy.value} onClick={() => store.compactAndContinue()}>{t.summariseContinue}</button>
      )}
      {refusal?.details ? (
        <button type="button" class="btn btn-quiet btn-small" data-testid="context-summary-details" aria-expanded={details ? "true" : "false"}
          onClick={() => setDetails(!details)}>{details ? chatText.hideDetails : chatText.details}</button>
      ) : null}
      {refusal?.details && details ? <pre class="plain-text details-text" data-testid="context-summary-reason">{refusal.details}</pre> : null}
      <meter class="sr-only" aria-label={t.contextUsed} min={0} max={limit} value={used}
        aria-valuetext={fill(t.usedOf, { used: tokensText(used), limit: tokensText(limit) })} />
    </div>
  );
}
