// The interview sheet: the progress, the topics picker, the question with
// its typed answer, saved lines with Undo and Edit, unsure cards, and the
// states around them. Questions, answers and memory texts are drawn as text.
import { useEffect, useRef } from "preact/hooks";
import { effect } from "@preact/signals";
import { layout } from "../state/layout.js";
import { Character } from "../character/character.jsx";
import { characterStore } from "../character/character-store.js";
import { interviewPose } from "../character/character-rules.js";
import { Button } from "../components/controls.jsx";
import { keepTypingFocus, useAfterKeys } from "../chat/key-settle.js";
import { Modal } from "../components/modal.jsx";
import { menuKeys } from "../components/focus.js";
import { interviewText as t } from "../strings/tables/interview.js";
import { memoryText as mt } from "../strings/tables/memory.js";
import { fill } from "../strings/language.js";
import { MAX_ANSWER, TOPICS, topicKind, validAnswer, progressLine, progressPercent, topicsButton } from "./interview-rules.js";
import { validMemoryText } from "./memory-rules.js";
import { MemoryCard } from "./memory-card.jsx";
import { TalkControls } from "./interview-talk.jsx";
import { talkReadiness } from "./interview-talk.js";
import { interviewTalk } from "./interview-app.js";
import { dictation } from "../voice/dictation.js";
import { settingsStore } from "../state/settings.js";
import { backArrow } from "../components/arrows.js";

// The back arrow points the way the page reads.
const focusSoon = (id) => requestAnimationFrame(() => document.getElementById(id)?.focus());

function TopicsPicker({ s }) {
  const selected = s.selected.value;
  const open = s.topicsOpen.value;
  const first = useRef(null);
  useEffect(() => { if (open) first.current?.focus(); }, [open]);
  return (
    <div class="interview-topics">
      <span id="interview-topics-label">{t.topicsToCover}</span>
      <span class="interview-menu-anchor">
        <Button small id="interview-topics-btn" aria-haspopup="menu" aria-expanded={open ? "true" : "false"} aria-describedby="interview-topics-label"
          data-testid="interview-topics-btn" onClick={() => { s.topicsOpen.value = !s.topicsOpen.peek(); }}>{topicsButton(selected, t)}</Button>
        {open ? (
          <div role="menu" class="memory-row-menu" aria-labelledby="interview-topics-label" data-testid="interview-topics-menu"
            onKeyDown={menuKeys(() => { s.topicsOpen.value = false; }, () => focusSoon("interview-topics-btn"))}>
            {TOPICS.map((x, i) => (
              <button type="button" role="menuitemcheckbox" ref={i === 0 ? first : undefined} aria-checked={selected.includes(x) ? "true" : "false"}
                data-testid={`interview-topic-${x}`} onClick={() => s.toggleTopic(x)}>{selected.includes(x) ? "✓ " : ""}{t.topics[x]}</button>
            ))}
          </div>
        ) : null}
      </span>
      <p class="muted">{fill(t.topicsLine, { n: selected.length })}</p>
    </div>
  );
}

function Progress({ s, showBar }) {
  const p = s.progress.value;
  const topic = p.current;
  return (
    <div class="interview-progress">
      <p data-testid="interview-progress">{progressLine(p, t)}</p>
      <p class="interview-badges">
        {topic ? <span class="memory-kind-chip">{fill(t.savesTo, { kind: t.kindBadge[topicKind(topic)] })}</span> : null}
        {s.resume.value ? <span class="memory-kind-chip" data-testid="interview-resume-badge">{t.resumeLeftOff}</span> : null}
      </p>
      {showBar ? (
        <div class="interview-bar" role="progressbar" aria-label={t.title} aria-valuemin="0" aria-valuemax="100" aria-valuenow={progressPercent(p)}>
          <span style={{ width: `${progressPercent(p)}%` }} />
        </div>
      ) : null}
    </div>
  );
}

function EditedLine({ s, l, busy }) {
  const id = l.candidateId;
  const saveByPress = useAfterKeys(() => s.saveLineEdit(id), { dimmed: !validMemoryText(l.draft) });
  return (
    <li>
      <input class="control" id={`interview-line-field-${id}`} aria-label={t.changeSaved} value={l.draft} dir="auto" autofocus
        data-testid={`interview-line-draft-${id}`} onInput={(e) => s.setLineDraft(id, e.currentTarget.value)}
        onKeyDown={(e) => { if (e.key === "Escape") { e.preventDefault(); e.stopPropagation(); s.cancelLineEdit(id); } }} />
      <Button small kind="primary" disabled={busy} dimmed={!validMemoryText(l.draft)} data-testid={`interview-line-save-${id}`}
        onClick={saveByPress} onMouseDown={keepTypingFocus}>{t.save}</Button>
      <Button small disabled={busy} onClick={() => s.cancelLineEdit(id)}>{t.cancel}</Button>
      {l.error ? <p class="banner banner-error" role="alert" dir="auto">{l.error}</p> : null}
    </li>
  );
}

function SavedLines({ s }) {
  const lines = s.savedLines.value;
  if (!lines.length) return null;
  return (
    <ul class="interview-saved" role="status" data-testid="interview-saved">
      {lines.map((l) => {
        const id = l.candidateId;
        const busy = l.state === "undoing" || l.state === "saving";
        if (l.state === "editing" || l.state === "saving") return <EditedLine s={s} l={l} busy={busy} />;
        return (
          <li data-testid={`interview-line-${id}`}>
            <span dir="auto">{fill(t.saved, { text: l.content })}</span>
            {l.memoryId ? (
              <>
                <Button small kind="quiet" disabled={busy} data-testid={`interview-line-undo-${id}`} onClick={() => s.undoLine(id)}>{t.undo}</Button>
                <Button small kind="quiet" disabled={busy} data-testid={`interview-line-edit-${id}`} onClick={() => s.editLine(id)}>{t.edit}</Button>
              </>
            ) : null}
            {l.error ? <p class="banner banner-error" role="alert" dir="auto">{l.error}</p> : null}
          </li>
        );
      })}
    </ul>
  );
}

// One card of what the interview is unsure of, or of a spoken answer's
// proposals (which carry their kind and stay shown once saved).
function InterviewCard({ s, c, spoken = false }) {
  const id = c.candidateId;
  const busy = c.state === "saving";
  const conflict = !!c.conflict && !(spoken && c.state === "saved");
  return (
    <MemoryCard id={id} testId="interview" text={c.content} busy={busy} editing={c.state === "editing"} draft={c.draft} error={c.error}
      meta={spoken ? fill(t.cardMeta, { kind: t.cardKind[c.kind === "preference" ? "preference" : "assertion"] }) : undefined}
      done={spoken ? c.state === "saved" : undefined}
      canSave={validMemoryText(c.draft)} noAcceptDismiss={conflict}
      extra={conflict ? <p class="muted" dir="auto">{fill(mt.tolvarKeeps, { text: c.conflict.text })}</p> : null}
      onAccept={() => s.acceptCard(id)} onEdit={() => s.editCard(id)} onDismiss={() => s.dismissCard(id)}
      onDraft={(text) => s.setCardDraft(id, text)} onSave={() => s.saveCardEdit(id)} onCancel={() => s.cancelCardEdit(id)}>
      {conflict && c.state !== "editing" ? (
        <>
          <Button small disabled={busy} data-testid={`interview-keepboth-${id}`} onClick={() => s.acceptCard(id)}>{mt.keepBoth}</Button>
          <Button small disabled={busy} data-testid={`interview-replace-${id}`} onClick={() => s.replaceCard(id)}>{mt.replace}</Button>
          <Button kind="quiet" small disabled={busy} data-testid={`interview-nottrue-${id}`} onClick={() => s.dismissCard(id)}>{mt.notTrue}</Button>
        </>
      ) : null}
    </MemoryCard>
  );
}

function UnsureCards({ s }) {
  const cards = s.unsure.value;
  if (!cards.length) return null;
  return (
    <section class="interview-unsure" data-testid="interview-unsure">
      <p>{t.unsureLead}</p>
      {cards.map((c) => <InterviewCard key={c.candidateId} s={s} c={c} />)}
    </section>
  );
}

function MoreMenu({ s }) {
  const open = s.moreOpen.value;
  const first = useRef(null);
  useEffect(() => { if (open) first.current?.focus(); }, [open]);
  const close = () => { s.moreOpen.value = false; };
  return (
    <span class="interview-menu-anchor">
      <Button small id="interview-more-btn" aria-haspopup="menu" aria-expanded={open ? "true" : "false"} data-testid="interview-more"
        onClick={() => { s.moreOpen.value = !s.moreOpen.peek(); }}>{t.moreChoices}</Button>
      {open ? (
        <div role="menu" class="memory-row-menu" aria-label={t.moreChoices} data-testid="interview-more-menu" onKeyDown={menuKeys(close, () => focusSoon("interview-more-btn"))}>
          <button type="button" role="menuitem" ref={first} data-testid="interview-dont-ask" onClick={() => s.dontAsk()}>{t.dontAsk}</button>
          <button type="button" role="menuitem" data-testid="interview-pause" onClick={() => s.pause()}>{t.pause}</button>
          <button type="button" role="menuitem" data-testid="interview-finish" onClick={() => s.finish()}>{t.finish}</button>
        </div>
      ) : null}
    </span>
  );
}

// The assistant asks the questions: it listens, speaks and thinks with talk mode.
function InterviewCharacter({ s, st, talk }) {
  const bot = characterStore();
  const phase = talk.phase.value;
  const pose = interviewPose({ status: st.status, paused: s.paused.value || phase === "paused", listening: phase === "listening",
    speaking: phase === "speaking", transcribing: phase === "transcribing" });
  const phone = layout.value.width === "phone";
  return (
    <Character character={bot.character.value} styleMode={bot.style.value} pose={pose} size={phone ? 104 : 124}
      customPhotoUrl={bot.customPhotoUrl.value} displayName={bot.name()} testId="interview-bot" decorative />
  );
}

// The cards of a spoken answer: the lead, each card with where it came
// from, and "Save all" with the decisions it leaves to the person.
function SpokenCards({ s, st, talkOff }) {
  const cards = s.cards.value;
  if (st.status !== "cards" || !cards.length) return null;
  return (
    <section class="interview-unsure" data-testid="interview-cards">
      <p>{st.autoSaved > 0 ? t.unsureLead : t.cardsLead}</p>
      {cards.map((c) => <InterviewCard key={c.candidateId} s={s} c={c} spoken />)}
      <footer class="remember-foot">
        {cards.some((c) => c.state === "pending" && !c.conflict)
          ? <Button kind="primary" data-testid="interview-save-all" onClick={async () => {
            await s.saveAll();
            const n = s.conflictsLeft();
            if (n) s.notice.value = { kind: "text", text: s.conflictsText(n) };
          }}>{t.saveAll}</Button>
          : null}
        {talkOff ? <Button id="interview-next-question" data-testid="interview-next-question" onClick={() => s.nextQuestion()}>{t.nextQuestion}</Button> : null}
      </footer>
    </section>
  );
}

function Question({ s, st }) {
  const asking = st.status === "asking";
  const field = useRef(null);
  const talk = interviewTalk();
  const d = dictation();
  const readiness = talkReadiness(d);
  const talking = talk.phase.value !== "off";
  useEffect(() => {
    if (asking && talk.phase.peek() === "off") focusSoon("interview-answer-field");
  }, [s.questionSerial()]);
  // Typed mode with cards all saved goes on from "Next question".
  const allSaved = st.status === "cards" && s.cards.value.length > 0 && s.cards.value.every((c) => c.state === "saved");
  useEffect(() => {
    if (allSaved && !talking) focusSoon("interview-next-question");
  }, [allSaved]);
  const notice = s.noticeText();
  const readAloud = settingsStore().settings.value?.voiceReadAloud !== false;
  const continueByPress = useAfterKeys(() => s.submit(), { dimmed: !validAnswer(st.answer) });
  return (
    <>
      <Progress s={s} showBar={asking} />
      <TopicsPicker s={s} />
      <section class="interview-question">
        <InterviewCharacter s={s} st={st} talk={talk} />
        <h3 tabIndex={-1} id="interview-question" data-testid="interview-question" dir="auto">{st.question}</h3>
        <TalkControls talk={talk} readiness={readiness} question={st.question} readAloud={readAloud} goModels={() => {
          talk.stop();
          s.goModels();
        }} />
        {talking ? null : (
          <>
            <textarea id="interview-answer-field" ref={field} class="control" rows={3} maxLength={MAX_ANSWER * 2} dir="auto" data-testid="interview-answer"
              aria-label={t.answerLabel} placeholder={t.answerPlaceholder} value={st.answer} disabled={!asking}
              onInput={(e) => {
                s.setAnswer(e.currentTarget.value);
                if (e.currentTarget.value !== s.state.peek().answer) e.currentTarget.value = s.state.peek().answer;
              }}
              onKeyDown={(e) => {
                if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
                  e.preventDefault();
                  s.submit();
                }
              }} />
            <p class="muted" data-testid="interview-counter">{fill(t.counter, { count: [...(st.answer ?? "")].length, max: MAX_ANSWER })}</p>
          </>
        )}
      </section>
      {s.unclear.value ? <p class="banner" role="alert" data-testid="interview-unclear">{t.unclear}</p> : null}
      {st.error ? <p class="banner banner-error" role="alert" dir="auto" data-testid="interview-error">{st.error}</p> : null}
      <div role="status" class="muted" data-testid="interview-status">
        {st.status === "reading" ? t.reading : null}
        {s.prefetching.value && st.status === "reading" ? ` ${t.thinking}` : null}
        {notice ? <span data-testid="interview-notice">{notice}</span> : null}
      </div>
      <SavedLines s={s} />
      <SpokenCards s={s} st={st} talkOff={!talking} />
      <UnsureCards s={s} />
      <footer class="remember-foot">
        {talking ? null : (
          <>
            {st.status === "cards" ? null
              : <Button kind="primary" disabled={!asking} dimmed={!validAnswer(st.answer)} data-testid="interview-continue" onClick={continueByPress} onMouseDown={keepTypingFocus}>{t.continue}</Button>}
            <Button data-testid="interview-skip" onClick={() => s.skip()}>{t.skip}</Button>
          </>
        )}
        <Button title={t.stopSaveTitle} data-testid="interview-stop-save" onClick={() => s.stopAndSave()}>{t.stopSave}</Button>
        <MoreMenu s={s} />
      </footer>
    </>
  );
}

function Summary({ s, st }) {
  useEffect(() => { focusSoon(st.groups.length ? "interview-open-memory" : "interview-summary-done"); }, []);
  if (!st.groups.length) {
    return (
      <section data-testid="interview-summary">
        <p>{t.nothingLearned}</p>
        <footer class="remember-foot"><Button kind="primary" id="interview-summary-done" onClick={() => s.done()}>{t.done}</Button></footer>
      </section>
    );
  }
  return (
    <section data-testid="interview-summary">
      <h3>{t.learnedTitle}</h3>
      {st.groups.map((g) => (
        <div class="interview-group">
          <h4>{g.label}</h4>
          <ul>{g.texts.map((x) => <li dir="auto">{x}</li>)}</ul>
        </div>
      ))}
      <p class="muted">{t.learnedFoot}</p>
      <footer class="remember-foot">
        <Button kind="primary" id="interview-open-memory" data-testid="interview-open-memory" onClick={() => s.openMemory()}>{t.openMemory}</Button>
        <Button id="interview-summary-done" onClick={() => s.done()}>{t.done}</Button>
      </footer>
    </section>
  );
}

function Other({ s, st }) {
  const closeBtn = <Button data-testid="interview-close" onClick={() => s.close()}>{t.close}</Button>;
  const line = (text, testid) => <p role="status" data-testid={testid} dir="auto">{text}</p>;
  switch (st.status) {
    case "loading": return <>{line(t.loading, "interview-loading")}<footer class="remember-foot">{closeBtn}</footer></>;
    case "movingOn": return <>{line(t.movingOn, "interview-moving-on")}<footer class="remember-foot">{closeBtn}</footer></>;
    case "readFailed":
      return <>{line(st.message, "interview-read-failed")}<footer class="remember-foot"><Button kind="primary" onClick={() => s.retry()}>{t.tryAgain}</Button>{closeBtn}</footer></>;
    case "exhausted":
      return (
        <>{line(t.exhausted, "interview-exhausted")}
          <footer class="remember-foot"><Button kind="primary" onClick={() => s.retry()}>{t.tryAgain}</Button><Button onClick={() => s.finish()}>{t.finish}</Button>{closeBtn}</footer></>
      );
    case "blocked":
      return st.kind === "memoryOff" ? <>{line(t.memoryOff, "interview-memory-off")}<footer class="remember-foot">{closeBtn}</footer></> : (
        <>{line(t.needsModel, "interview-needs-model")}<p class="muted" dir="auto">{st.message}</p>
          <footer class="remember-foot"><Button kind="primary" data-testid="interview-open-models" onClick={() => s.goModels()}>{t.openModels}</Button>{closeBtn}</footer></>
      );
    case "offerUpdate":
      return <>{line(t.throughAll, "interview-offer-update")}<footer class="remember-foot"><Button kind="primary" onClick={() => s.updateKnown()}>{t.updateKnown}</Button>{closeBtn}</footer></>;
    case "allBlocked":
      return <>{line(t.allBlocked, "interview-all-blocked")}<footer class="remember-foot"><Button kind="primary" onClick={() => s.askAllAgain()}>{t.askAllAgain}</Button>{closeBtn}</footer></>;
    default: return null;
  }
}

// Talk mode follows the interview: settled cards move it on to the next
// question, and it stops when the interview closes or ends in its summary.
function useTalkDriver(s) {
  useEffect(() => {
    const talk = interviewTalk();
    let advancing = false;
    let was = "closed";
    const stop = effect(() => {
      const status = s.state.value.status;
      const phase = talk.phase.value;
      s.cards.value;
      // The sheet stays mounted with the screen: the speech status is read
      // again each time it opens, so a model set up meanwhile counts.
      if (was === "closed" && status !== "closed") dictation().loadStatus();
      was = status;
      if (phase !== "off" && (status === "closed" || status === "summary")) {
        talk.stop();
        return;
      }
      const reviewing = phase === "reviewing" || (phase === "off" && status === "cards");
      if (!reviewing || advancing || status === "reading") return;
      const settled = s.talk.settled();
      if (status === "cards" && !settled) return;
      advancing = true;
      // Dismissing the last card may already have moved the interview on:
      // then only the next turn is due.
      (settled ? s.talk.advance() : Promise.resolve()).then(() => {
        advancing = false;
        if (talk.phase.peek() === "reviewing") talk.next();
      });
    });
    return () => {
      stop();
      talk.stop();
    };
  }, []);
}

export function InterviewSheet({ s }) {
  // Leaving the screen closes the sheet the way Close does, except on an
  // open question, which waits for the person's return.
  useEffect(() => () => {
    const status = s.state.peek().status;
    if (status !== "closed" && status !== "asking") s.close();
  }, []);
  useTalkDriver(s);
  const st = s.state.value;
  if (st.status === "closed") return null;
  const open = st.status === "asking" || st.status === "reading" || st.status === "cards";
  // Escape closes an open menu first.
  const keepKey = (e) => {
    if (e.key !== "Escape" || !(s.topicsOpen.peek() || s.moreOpen.peek())) return false;
    s.topicsOpen.value = false;
    s.moreOpen.value = false;
    return true;
  };
  const press = (e) => {
    if (!e.target.closest?.(".interview-menu-anchor")) {
      if (s.moreOpen.peek()) s.moreOpen.value = false;
      if (s.topicsOpen.peek()) s.topicsOpen.value = false;
    }
  };
  return (
    <Modal labelledBy="interview-title" class="modal-card remember-sheet interview-sheet" testId="interview-sheet" onClose={() => s.close()}
      closeOnScrim={false} keepKey={keepKey} onPointerDown={press}>
      <header class="remember-top">
        <Button kind="quiet" small data-testid="interview-back" onClick={() => s.close()}>{backArrow()} {s.source() === "settings" ? t.backSettings : t.backMemory}</Button>
        <h2 id="interview-title">{t.title}</h2>
        <Button kind="quiet" small data-testid="interview-done" onClick={() => s.close()}>{t.done}</Button>
      </header>
      {open ? <Question s={s} st={st} /> : st.status === "summary" ? <Summary s={s} st={st} /> : <Other s={s} st={st} />}
    </Modal>
  );
}
