// The knowledge-folder store of the Documents tab: the folders, their
// notice, the indexing flag, the search-model status and the forget-folder
// question. Every change to the list bumps its generation, so a list read
// that answers after an add, a watch change or a forget never undoes it.
import { signal, batch } from "@preact/signals";
import { placeFolder, replaceFolder, folderErrorNotice, folderNoticeText } from "./folders-rules.js";

export function createFoldersStore(client, {
  texts = () => ({}),
  errorText = (e) => (typeof e === "string" ? e : e?.kind ?? "error"),
  computer = true,
} = {}) {
  const s = {
    folders: signal([]), notice: signal(null), indexing: signal(false), embedding: signal(null),
    forgetFolder: signal({ state: "closed" }),
  };
  const call = (cmd, args = {}) => client.call(cmd, args);
  const t = () => texts();
  const fail = (e) => folderErrorNotice(e, errorText);
  let listGen = 0;
  let statusGen = 0;

  s.load = async () => {
    const mine = ++listGen;
    const status = ++statusGen;
    await Promise.all([
      call("knowledge_folders", {}).then((rows) => {
        if (mine === listGen) s.folders.value = Array.isArray(rows) ? rows : [];
      }, (e) => {
        if (mine === listGen) s.notice.value = fail(e);
      }),
      call("knowledge_embedding_status", {}).then((answer) => {
        if (status === statusGen && answer && typeof answer === "object") s.embedding.value = answer;
      }, () => {}),
    ]);
  };

  const changed = (next) => {
    listGen += 1;
    s.folders.value = next;
  };

  s.addFolder = async () => {
    if (s.indexing.peek() || s.forgetFolder.peek().state !== "closed") return;
    s.notice.value = null;
    let picked;
    try {
      picked = await client.pick({ directory: true, title: t().folderPickerTitle });
    } catch {
      s.notice.value = { picker: true };
      return;
    }
    const path = Array.isArray(picked) ? picked[0] : picked;
    if (!path || s.indexing.peek()) return;
    s.indexing.value = true;
    try {
      const answer = await call("knowledge_add_folder", { path: String(path), watch: computer });
      batch(() => {
        if (answer?.folder?.folderId) changed(placeFolder(s.folders.peek(), answer.folder));
        if (answer?.skipped > 0) s.notice.value = { skipped: answer.skipped, skippedBy: answer.folder?.skippedBy ?? null };
      });
    } catch (e) {
      s.notice.value = fail(e);
    } finally {
      s.indexing.value = false;
    }
  };

  s.setWatch = async (folderId, watching) => {
    if (!computer) return;
    try {
      const folder = await call("knowledge_set_watch", { folderId, watching: !!watching, allowWatch: true });
      if (folder?.folderId) changed(replaceFolder(s.folders.peek(), folder));
    } catch (e) {
      s.notice.value = fail(e);
    }
  };

  s.startForget = (folderId) => {
    const folder = s.folders.peek().find((f) => f.folderId === folderId);
    if (!folder || s.forgetFolder.peek().state !== "closed") return;
    s.forgetFolder.value = { state: "confirm", folder };
  };

  s.cancelForget = () => {
    if (s.forgetFolder.peek().state === "working") return;
    s.forgetFolder.value = { state: "closed" };
  };

  s.confirmForget = async () => {
    const f = s.forgetFolder.peek();
    if (f.state !== "confirm") return;
    s.forgetFolder.value = { state: "working", folder: f.folder };
    try {
      await call("knowledge_forget_folder", { folderId: f.folder.folderId });
    } catch (e) {
      batch(() => {
        s.notice.value = fail(e);
        s.forgetFolder.value = { state: "confirm", folder: f.folder };
      });
      return;
    }
    batch(() => {
      changed(s.folders.peek().filter((x) => x.folderId !== f.folder.folderId));
      s.forgetFolder.value = { state: "closed" };
    });
  };

  s.noticeText = () => folderNoticeText(s.notice.value, t());
  s.dismissNotice = () => { s.notice.value = null; };

  return s;
}
