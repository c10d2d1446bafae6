// The talk-mode controls inside the interview's question card: the answer
// method, the status line by phase with its buttons, the notice and the
// error, and what the person said. Spoken words are drawn as text.
import { useEffect, useState } from "preact/hooks";
import { Button } from "../components/controls.jsx";
import { interviewText as it } from "../strings/tables/interview.js";
import { deviceNoun } from "../strings/device.js";
import { shownAnswers, talkItemText } from "./interview-talk.js";

const focusSoon = (id) => requestAnimationFrame(() => document.getElementById(id)?.focus());

function phaseLine(talk, t) {
  switch (talk.phase.value) {
    case "speaking": return t.speaking;
    case "listening": return talk.listenLong.value ? t.listeningLong : t.listening;
    case "transcribing": return t.transcribing;
    case "reviewing": return t.reviewing;
    case "paused": return t.paused;
    default: return null;
  }
}

function Answers({ talk, question }) {
  const [all, setAll] = useState(false);
  const list = talk.answers.value;
  const running = talk.phase.value !== "off";
  if (!list.length || (!running && talk.answersFor.value !== question)) return null;
  const { clamped } = shownAnswers(list, all);
  return (
    <section class="interview-said" data-testid="interview-talk-said">
      <h4>{it.talk.whatYouSaid}</h4>
      <ul>{list.map((a) => <li dir="auto" class={clamped ? "interview-said-clamped" : undefined}>{a}</li>)}</ul>
      {clamped ? <Button small kind="quiet" data-testid="interview-talk-show-all" onClick={() => setAll(true)}>{it.talk.showAll}</Button> : null}
    </section>
  );
}

// `readiness` is none, setup or ready; `readAloud` whether questions are spoken.
export function TalkControls({ talk, readiness, question, readAloud, goModels }) {
  const t = it.talk;
  const phase = talk.phase.value;
  const running = phase !== "off";
  useEffect(() => {
    if (phase === "paused") focusSoon("interview-talk-resume");
  }, [phase]);
  if (readiness === "none" && !running) return null;
  const typeNow = () => {
    talk.typeInstead();
    focusSoon("interview-answer-field");
  };
  const notice = talkItemText(talk.notice.value, t, deviceNoun());
  const error = talkItemText(talk.error.value, t, deviceNoun());
  const line = phaseLine(talk, t);
  return (
    <div class="interview-talk" data-testid="interview-talk" data-phase={phase}>
      <div role="group" aria-label={t.answerMethod} class="interview-method">
        <Button small aria-pressed={running ? "false" : "true"} data-testid="interview-talk-type" onClick={() => (running ? typeNow() : null)}>{t.type}</Button>
        <Button small role="switch" aria-checked={running ? "true" : "false"} aria-label={t.talkInstead}
          disabled={readiness !== "ready" && !running} data-testid="interview-talk-switch" onClick={() => (running ? talk.stop() : talk.start())}>{t.talk}</Button>
      </div>
      {readiness !== "ready" && !running ? (
        <p class="muted" data-testid="interview-talk-setup">{t.notSetUp} <a href="#/models" data-testid="interview-talk-models"
          onClick={(e) => { e.preventDefault(); goModels(); }}>{t.openModels}</a></p>
      ) : null}
      {running ? (
        <div class="interview-talk-card">
          <p role="status" data-testid="interview-talk-status">
            {phase === "listening" ? <span class="interview-talk-marker" aria-hidden="true">● </span> : null}{line}
          </p>
          <div class="interview-talk-actions">
            <Button small disabled={phase === "transcribing"} data-testid="interview-talk-repeat" onClick={() => {
              talk.repeat();
              if (!readAloud || talk.textOnly.peek()) focusSoon("interview-question");
            }}>{t.repeat}</Button>
            <Button small disabled={phase === "transcribing"} data-testid="interview-talk-skip" onClick={() => talk.skip()}>{t.skip}</Button>
            {phase === "paused"
              ? <Button small kind="primary" id="interview-talk-resume" data-testid="interview-talk-resume" onClick={() => talk.resume()}>{t.resume}</Button>
              : <Button small data-testid="interview-talk-pause" onClick={() => talk.pause()}>{t.pause}</Button>}
            <Button small kind="quiet" data-testid="interview-talk-type-instead" onClick={typeNow}>{t.typeInstead}</Button>
          </div>
        </div>
      ) : null}
      <p role="status" class="muted" dir="auto" data-testid="interview-talk-notice">{notice}</p>
      {error ? <p role="alert" class="banner banner-error" dir="auto" data-testid="interview-talk-error">{error}</p> : null}
      <Answers talk={talk} question={question} />
    </div>
  );
}
