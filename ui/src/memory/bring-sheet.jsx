// The bring-memories sheet: three steps, the prompt to copy, the paste and
// the cards to keep. Pasted text and proposals are drawn as text.
import { useEffect, useRef } from "preact/hooks";
import { Check } from "lucide";
import { Button, Icon } from "../components/controls.jsx";
import { keepTypingFocus, useAfterKeys } from "../chat/key-settle.js";
import { Modal } from "../components/modal.jsx";
import { bringText as t } from "../strings/tables/bring.js";
import { fill } from "../strings/language.js";
import { validMemoryText } from "./memory-rules.js";
import { MemoryCard } from "./memory-card.jsx";
import { PASTE_LIMIT, pasteTooLong, validPaste, acceptAllCount, appName, appInText, whereLine, cardMeta, reviewLines } from "./bring-rules.js";
import { backArrow } from "../components/arrows.js";

// The back arrow points the way the page reads.
const STEP = { pick: 1, paste: 2, review: 3 };

function Pick({ s }) {
  const app = s.app.value;
  const copied = s.copyState.value;
  const copy = async () => {
    if (!(await s.copyPrompt())) {
      const el = document.getElementById("bring-prompt");
      const range = document.createRange();
      range.selectNodeContents(el);
      const sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
    }
  };
  return (
    <>
      {app ? null : <p>{t.intro}</p>}
      <div role="group" aria-label={t.whichApp} class="bring-apps">
        <p class="muted">{t.whichApp}</p>
        {s.APPS.map((a, i) => (
          <Button autofocus={i === 0} aria-pressed={app === a ? "true" : "false"} data-testid={`bring-app-${a}`}
            onClick={() => s.chooseApp(a)}>{appName(a, t)}</Button>
        ))}
      </div>
      {app ? (
        <>
          <p data-testid="bring-where">{whereLine(app, t)}</p>
          <section class="bring-prompt-card">
            <h3>{t.promptTitle}</h3>
            <p id="bring-prompt" tabIndex={0} class="bring-prompt">{t.prompt}</p>
            <Button small data-testid="bring-copy" onClick={copy}>
              {copied === "copied" ? <><Icon node={Check} size={14} />{t.copied}</> : t.copyPrompt}
            </Button>
            {copied === "copied" ? <p role="status" data-testid="bring-copied">{fill(t.copiedNote, { app: appInText(app, t) })}</p> : null}
            {copied === "failed" ? <p role="alert" class="banner banner-error" data-testid="bring-copy-failed">{t.copyFailed}</p> : null}
          </section>
        </>
      ) : null}
      <footer class="remember-foot">
        {app ? <Button kind="primary" data-testid="bring-next" onClick={s.next}>{t.next}</Button> : null}
        <Button data-testid="bring-cancel" onClick={s.close}>{t.cancel}</Button>
      </footer>
    </>
  );
}

function Paste({ s, sh }) {
  const area = useRef(null);
  useEffect(() => { area.current?.focus(); }, []);
  const long = pasteTooLong(sh.text);
  const reading = s.reading.value;
  const err = sh.error;
  const readByPress = useAfterKeys(() => s.read(), { dimmed: !validPaste(sh.text) });
  return (
    <>
      <label for="bring-paste">{fill(t.pasteLabel, { app: appInText(sh.app, t) })}</label>
      <textarea id="bring-paste" ref={area} class="control" rows={8} dir="auto" data-testid="bring-paste" placeholder={t.pastePlaceholder}
        value={sh.text} onInput={(e) => s.setText(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            s.read();
          }
        }} />
      <p class={long ? "banner-error" : "muted"} data-testid="bring-counter">{fill(t.counter, { count: sh.text.length, max: PASTE_LIMIT })}</p>
      {long ? <p role="alert" class="banner banner-error" data-testid="bring-too-long">{t.tooLong}</p> : null}
      {err ? (
        <p role="alert" class="banner banner-error" data-testid="bring-error" dir="auto">
          {err.text}{err.models ? <> <a href="#/models" onClick={s.close}>{t.openModels}</a></> : null}
        </p>
      ) : null}
      {reading ? <p role="status" class="muted" data-testid="bring-reading">{t.readingIt}</p> : null}
      <footer class="remember-foot">
        <Button kind="primary" disabled={reading} dimmed={!validPaste(sh.text)} data-testid="bring-review" onClick={readByPress} onMouseDown={keepTypingFocus}>{err?.stopped ? t.tryAgain : t.reviewMemories}</Button>
        <Button data-testid="bring-back" onClick={s.back}>{t.backStep}</Button>
        <Button onClick={s.close}>{t.cancel}</Button>
      </footer>
    </>
  );
}

function Review({ s, sh }) {
  const all = sh.cards.length > 0 && sh.cards.every((c) => c.state === "saved");
  const running = s.acceptingAll.value;
  const n = acceptAllCount(sh.cards);
  return (
    <>
      {reviewLines(sh, sh.app, t).map((l) => <p role={l.role} class={l.role === "alert" ? "banner banner-error" : "muted"} data-testid="bring-line">{l.text}</p>)}
      {sh.cards.map((c) => {
        const id = c.candidateId;
        const busy = c.state === "saving";
        const conflict = c.knownRelation === "conflict";
        const open = c.state !== "saved" && c.state !== "editing";
        const error = c.error === "save_failed" ? t.saveFailed : c.error;
        return (
          <MemoryCard key={id} id={id} testId="bring" text={c.content} meta={cardMeta(c, sh.app, t)} busy={busy} done={c.state === "saved"}
            editing={c.state === "editing"} draft={c.draft ?? c.content} error={error} canSave={validMemoryText(c.draft ?? "")} noAcceptDismiss={conflict}
            extra={open ? (
              <>
                {conflict ? <p class="memory-conflict" data-testid={`bring-conflict-${id}`}>{t.different}</p> : null}
                {conflict ? <p class="muted" dir="auto">{fill(t.keeps, { text: c.knownText ?? "" })}</p> : null}
                {!conflict && c.knownMemoryId ? <p class="muted" data-testid={`bring-known-${id}`}>{t.alreadyKnown}</p> : null}
                <label class="bring-include">
                  <input type="checkbox" checked={c.ticked} disabled={busy || running} data-testid={`bring-include-${id}`} onChange={() => s.toggle(id)} />
                  {t.include}
                </label>
              </>
            ) : null}
            onAccept={() => s.accept(id)} onEdit={() => s.edit(id)} onDismiss={() => s.dismiss(id)}
            onDraft={(text) => s.setDraft(id, text)} onSave={() => s.saveEdit(id)} onCancel={() => s.cancelEdit(id)}>
            {conflict && open ? (
              <>
                <Button small kind="primary" disabled={busy} data-testid={`bring-keep-new-${id}`} onClick={() => s.keepNew(id)}>{t.keepNew}</Button>
                <Button small kind="quiet" disabled={busy} data-testid={`bring-keep-tolvars-${id}`} onClick={() => s.keepTolvars(id)}>{t.keepTolvars}</Button>
              </>
            ) : null}
          </MemoryCard>
        );
      })}
      <footer class="remember-foot">
        {all ? <Button kind="primary" autofocus data-testid="bring-done" onClick={s.close}>{t.done}</Button> : (
          <>
            {sh.cards.length ? <Button kind="primary" disabled={n === 0 || running} data-testid="bring-accept-all" onClick={s.acceptAll}>{fill(t.acceptAll, { n })}</Button> : null}
            <Button data-testid="bring-change" onClick={s.changeWords}>{t.changeWords}</Button>
            <Button data-testid="bring-close" onClick={s.close}>{t.close}</Button>
          </>
        )}
      </footer>
    </>
  );
}

export function BringSheet({ s }) {
  const sh = s.sheet.value;
  if (sh.state === "closed") return null;
  return (
    <Modal labelledBy="bring-title" class="modal-card remember-sheet bring-sheet" testId="bring-sheet" onClose={s.close} closeOnScrim={false}>
      <header class="remember-top">
        <Button kind="quiet" small data-testid="bring-top-back" onClick={s.close}>{backArrow()} {t.back}</Button>
        <h2 id="bring-title">{t.title}</h2>
      </header>
      <p class="muted" data-testid="bring-step">{fill(t.step, { n: STEP[sh.state], name: t.steps[sh.state] })}</p>
      {sh.state === "pick" ? <Pick s={s} /> : sh.state === "paste" ? <Paste s={s} sh={sh} /> : <Review s={s} sh={sh} />}
    </Modal>
  );
}
