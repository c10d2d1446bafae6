// The People tab of the Memory screen: the people list, one person's page
// with their commitments both ways and the memories that mention them, and
// merging and separating names.
import { OwnText } from "../components/own-text.jsx";
import { useEffect, useRef } from "preact/hooks";
import { signal, effect } from "@preact/signals";
import { Button, EmptyState } from "../components/controls.jsx";
import { overlay } from "../components/focus.js";
import { peopleText as t } from "../strings/tables/people.js";
import { memoryText } from "../strings/tables/memory.js";
import { fill } from "../strings/language.js";
import { ledgerStore } from "../ledger/ledger-app.js";
import { CommitmentCard } from "../ledger/reminders-tab.jsx";
import { memoryStore } from "../memory/memory-app.js";
import { peopleStore } from "./people-app.js";
import { MEMORY_LIMIT, otherNames, sameNameSpellings, oneStop, isCut } from "./people-store.js";
import "./people.css";
import { intlLocale } from "../strings/formats.js";

// View state of the tab; reset when the tab is left.
const view = {
  chooserOpen: signal(false),
  separateAsk: signal(null),
  menuFor: signal(null),
  focus: signal(null),
};

export function resetPeopleView(p = peopleStore()) {
  view.chooserOpen.value = false;
  view.separateAsk.value = null;
  view.menuFor.value = null;
  p.mergeTarget.value = null;
  p.peopleActionError.value = "";
  p.peopleActionErrorFor.value = null;
}

function searchMemories(name) {
  const m = memoryStore();
  m.selectTab("overview");
  m.setQuery(name);
}

function memoryDate(at) {
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return at;
  const sameYear = d.getFullYear() === new Date().getFullYear();
  return d.toLocaleDateString(intlLocale(), sameYear ? { day: "numeric", month: "long" } : { day: "numeric", month: "long", year: "numeric" });
}

function PersonRow({ p, person, others }) {
  const open = view.menuFor.value === person.name;
  const none = person.iOweOpen === 0 && person.owedToMeOpen === 0;
  const openPerson = (chooser = false) => {
    view.menuFor.value = null;
    view.chooserOpen.value = chooser;
    p.mergeTarget.value = null;
    ledgerStore().actionError.value = "";
    view.focus.value = chooser ? "person-merge-choice-0" : "person-heading";
    p.openPerson(person.name);
  };
  return (
    <article class="person-card" data-testid="person-card">
      <div class="person-card-head">
        <button type="button" class="person-row" data-testid={`person-row-${person.name}`} dir="auto"
          aria-label={fill(t.rowLabel, { name: person.name, owe: person.iOweOpen, owed: person.owedToMeOpen })}
          onClick={() => openPerson()}>
          <span class="person-name"><OwnText text={person.name} testId="person-name" /></span>
          <span class="person-badge">{none ? t.nothingOpen : fill(t.badge, { owe: person.iOweOpen, owed: person.owedToMeOpen })}</span>
        </button>
        <button type="button" class="icon-btn" aria-haspopup="menu" aria-expanded={open ? "true" : "false"}
          aria-label={fill(t.actions, { name: person.name })} data-testid={`person-menu-${person.name}`}
          onClick={() => { view.menuFor.value = open ? null : person.name; }}>⋯</button>
      </div>
      {open ? (
        <div role="menu" class="person-menu" aria-label={fill(t.actions, { name: person.name })}>
          <button type="button" role="menuitem" disabled={!others.length} data-testid="person-menu-merge" onClick={() => openPerson(true)}>
            {others.length ? t.mergeStart : t.noOtherName}
          </button>
          {person.aliases.length ? <button type="button" role="menuitem" onClick={() => openPerson()}>{t.separate}</button> : null}
          <button type="button" role="menuitem" onClick={() => openPerson()}>{t.viewMemories}</button>
        </div>
      ) : null}
      {person.aliases.length ? <p class="muted" dir="auto">{fill(t.alsoSaved, { names: person.aliases.join(", ") })}</p> : null}
      <div class="person-card-foot">
        <Button small kind="quiet" onClick={() => searchMemories(person.name)}>{t.viewMemories}</Button>
      </div>
    </article>
  );
}

function PeopleList({ p }) {
  const people = p.people.value;
  return (
    <>
      <h2>{t.title}</h2>
      <p class="muted">{t.lead}</p>
      {p.peopleError.value ? (
        <div class="banner banner-error" role="alert" data-testid="people-error">{p.peopleError.value} <Button small onClick={() => p.loadPeople()}>{t.tryAgain}</Button></div>
      ) : null}
      {!p.peopleLoaded.value ? (
        <>
          <p role="status" class="visually-hidden">{t.loading}</p>
          {[0, 1, 2].map(() => <div class="skeleton-row" aria-hidden="true" />)}
        </>
      ) : !people.length && !p.peopleError.value ? (
        <EmptyState testid="people-empty" title={t.emptyTitle} body={t.emptyBody}
          primary={{ label: t.newReminder, onClick: () => { memoryStore().selectTab("commitments"); ledgerStore().openForm(); } }} />
      ) : (
        <div class="people-list" data-testid="people-list">
          {people.map((person) => (
            <PersonRow key={person.name} p={p} person={person}
              others={people.filter((o) => ![person.name, ...person.aliases].map((n) => n.toLowerCase()).includes(o.name.toLowerCase()))} />
          ))}
        </div>
      )}
    </>
  );
}

function MergeBlock({ p, detail }) {
  const others = otherNames(p.people.value, detail);
  const target = p.mergeTarget.value;
  const busy = p.peopleBusy.value !== null;
  if (target !== null) {
    return (
      <div class="person-merge" role="alertdialog" aria-labelledby="person-merge-ask" data-testid="person-merge-ask">
        <p id="person-merge-ask" dir="auto">{fill(t.mergeAsk, { from: detail.name, into: target })}</p>
        <Button kind="primary" data-testid="person-merge-confirm" disabled={busy}
          onClick={async () => { view.chooserOpen.value = false; if (await p.confirmMerge()) view.focus.value = "person-heading"; }}>
          {p.peopleBusy.value === detail.name ? t.merging : t.merge}
        </Button>
        <Button onClick={() => { p.cancelMerge(); view.focus.value = "person-merge-start"; }}>{t.cancel}</Button>
      </div>
    );
  }
  if (!others.length) return <p class="muted" data-testid="person-no-other">{t.noOtherName}</p>;
  if (view.chooserOpen.value) {
    return (
      <div class="person-merge" role="group" aria-labelledby="person-merge-chooser" data-testid="person-merge-chooser">
        <p id="person-merge-chooser" dir="auto">{fill(t.chooser, { name: detail.name })}</p>
        {others.map((name, i) => (
          <Button small data-testid={`person-merge-choice-${i}`} onClick={() => p.chooseMergeTarget(name)}>{name}</Button>
        ))}
        <Button small onClick={() => { view.chooserOpen.value = false; view.focus.value = "person-merge-start"; }}>{t.cancel}</Button>
      </div>
    );
  }
  return (
    <Button data-testid="person-merge-start" onClick={() => { view.chooserOpen.value = true; view.focus.value = "person-merge-choice-0"; }}>
      {t.mergeStart}
    </Button>
  );
}

function PersonMemories({ detail }) {
  const memories = detail.memories;
  if (!memories.length) return <p class="muted" dir="auto">{fill(t.noMemories, { name: detail.name })}</p>;
  return (
    <>
      <ul class="person-memories" data-testid="person-memories">
        {memories.map((m) => (
          <li>
            <button type="button" class="person-memory" onClick={() => memoryStore().openMemory(m.memoryId)}>
              <span class="person-memory-text" dir="auto">{m.text}</span>
              {m.useInAnswers ? null : <span class="chip" title={t.privateTip}>{t.private}</span>}
              <span class="chip">{memoryText.kinds[m.kind] ?? m.kind}</span>
              <time title={m.createdAt}>{memoryDate(m.createdAt)}</time>
            </button>
          </li>
        ))}
      </ul>
      {isCut(memories) ? (
        <p class="muted" data-testid="person-memories-cut">{fill(t.cut, { limit: MEMORY_LIMIT, name: detail.name })}{" "}
          <Button small onClick={() => searchMemories(detail.name)}>{t.searchMemories}</Button></p>
      ) : null}
    </>
  );
}

function PersonPage({ p }) {
  const person = p.person.value;
  const ledger = ledgerStore();
  const back = () => {
    resetPeopleView(p);
    view.focus.value = `person-row-${person.detail?.name ?? person.name}`;
    p.closePerson();
  };
  const backButton = <Button kind="quiet" data-testid="person-back" onClick={back}>{t.back}</Button>;
  if (person.state === "loading") return <>{backButton}{[0, 1, 2].map(() => <div class="skeleton-row" aria-hidden="true" />)}</>;
  if (person.state === "gone") {
    return (
      <div role="alert" data-testid="person-gone">
        <p dir="auto">{fill(t.gone, { name: person.name })}</p>
        {backButton}
      </div>
    );
  }
  if (person.state === "error") {
    return <>{backButton}<p role="alert" data-testid="person-error">{person.message} <Button small onClick={() => p.reloadPerson()}>{t.tryAgain}</Button></p></>;
  }
  const detail = person.detail;
  const same = sameNameSpellings(detail);
  const busy = p.peopleBusy.value !== null;
  // The commitment cards are the Reminders tab's; who owes whom goes
  // through this page's own change and its error.
  const cardStore = {
    ...ledger,
    actionError: p.peopleActionError,
    actionErrorFor: p.peopleActionErrorFor,
    flipDirection: (id) => {
      const c = [...detail.iOwe, ...detail.owedToMe].find((x) => x.commitment_id === id);
      if (c) p.flipDirection(c);
    },
  };
  const cards = (list) => list.map((c) => <CommitmentCard key={c.commitment_id} s={cardStore} entry={{ commitment: c, flags: [] }} />);
  return (
    <div class="person-page" data-testid="person-page">
      {backButton}
      <h2 tabIndex={-1} data-testid="person-heading" dir="auto"><OwnText text={detail.name} /></h2>
      {same.length ? <p class="muted" data-testid="person-same-name" dir="auto">{fill(t.alsoSaved, { names: same.join(", ") })} {t.sameName}</p> : null}
      {detail.aliases.length ? (
        <div class="person-aliases">
          <p dir="auto">{fill(t.alsoWritten, { names: detail.aliases.join(", ") })}</p>
          {detail.aliases.map((alias) => (
            <span class="chip person-alias" dir="auto">{alias}{" "}
              <Button small aria-label={fill(t.separateLabel, { name: alias })} data-testid={`person-separate-${alias}`} disabled={busy}
                onClick={() => { view.separateAsk.value = alias; }}>{t.separate}</Button>
            </span>
          ))}
          {view.separateAsk.value ? (
            <div role="alertdialog" class="person-separate-ask" data-testid="person-separate-ask">
              <p dir="auto">{fill(t.separateAsk, { name: view.separateAsk.value })}</p>
              <Button kind="primary" disabled={busy} onClick={() => { const a = view.separateAsk.value; view.separateAsk.value = null; p.separate(a); }}>{t.separate}</Button>
              <Button onClick={() => { view.separateAsk.value = null; }}>{t.cancel}</Button>
            </div>
          ) : null}
        </div>
      ) : null}
      <MergeBlock p={p} detail={detail} />
      {p.peopleActionError.value && !p.peopleActionErrorFor.value ? (
        <p class="banner banner-error" role="alert" data-testid="people-action-error" dir="auto">{p.peopleActionError.value}</p>
      ) : null}
      {ledger.actionError.value ? <p class="banner banner-error" role="alert">{ledger.actionError.value}</p> : null}
      <section data-testid="person-i-owe">
        <h3>{t.iOwe}</h3>
        {detail.iOwe.length ? cards(detail.iOwe) : <p class="muted" dir="auto">{oneStop(fill(t.nothingTo, { name: detail.name }))}</p>}
      </section>
      <section data-testid="person-owed-to-me">
        <h3>{t.theyOwe}</h3>
        {detail.owedToMe.length ? cards(detail.owedToMe) : <p class="muted" dir="auto">{oneStop(fill(t.nothingFrom, { name: detail.name }))}</p>}
      </section>
      <section>
        <h3>{t.memories}</h3>
        <PersonMemories detail={detail} />
      </section>
    </div>
  );
}

export function PeopleTab({ p = peopleStore() }) {
  const root = useRef(null);
  useEffect(() => {
    p.loadPeople();
    // Every later change of the ledger's commitments reloads an open person.
    let first = true;
    const stop = effect(() => {
      ledgerStore().commitments.value;
      if (first) { first = false; return; }
      if (p.person.peek().state === "ready") p.reloadPerson();
    });
    const keys = (e) => {
      // The Memory screen's own Escape (a memory's detail, a sheet) goes first.
      if (e.key !== "Escape" || e.defaultPrevented || overlay.peek() !== "none" || memoryStore().detail.peek().state !== "closed") return;
      if (p.mergeTarget.peek() !== null || view.chooserOpen.peek() || view.separateAsk.peek() !== null) {
        const merging = p.mergeTarget.peek() !== null || view.chooserOpen.peek();
        p.cancelMerge();
        view.chooserOpen.value = false;
        view.separateAsk.value = null;
        if (merging) view.focus.value = "person-merge-start";
        e.preventDefault();
      } else if (p.person.peek().state !== "closed") {
        const name = p.person.peek().detail?.name ?? p.person.peek().name;
        resetPeopleView(p);
        view.focus.value = `person-row-${name}`;
        p.closePerson();
        e.preventDefault();
      }
    };
    document.addEventListener("keydown", keys);
    return () => {
      stop();
      document.removeEventListener("keydown", keys);
      resetPeopleView(p);
    };
  }, []);
  useEffect(() => {
    const target = view.focus.peek();
    if (!target || !root.current) return;
    const el = root.current.querySelector(`[data-testid="${CSS.escape(target)}"]`);
    if (el) {
      el.focus();
      view.focus.value = null;
    }
  });
  view.focus.value;
  return (
    <section class="people-tab" data-testid="people-tab" ref={root}>
      <p role="status" aria-live="polite" class="visually-hidden" data-testid="people-announcement">{p.peopleAnnouncement.value}</p>
      {p.person.value.state === "closed" ? <PeopleList p={p} /> : <PersonPage p={p} />}
    </section>
  );
}
