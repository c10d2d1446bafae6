// The building blocks of every settings section: the group, the row with its
// label, hint and error, and the sub-heading. Ids matter: the settings
// search finds rows by them.
import { Switch } from "./controls.jsx";
import { controlKind } from "./control-kind.js";
import "./settings-blocks.css";

export function SettingRow({ id, label, tip, hint, error, stacked = false, children }) {
  return (
    <div id={`${id}-row`} class={`setting-row ${stacked ? "is-stacked" : ""}`.trim()} tabIndex={-1} data-row-id={id}
      data-control={controlKind(children, Switch)}>
      <div class="setting-text">
        <label for={id} title={tip}>{label}</label>
        {hint ? <p id={`${id}-hint`} class="setting-hint">{hint}</p> : null}
        {error ? <p id={`${id}-error`} class="setting-error" role="alert">{error}</p> : null}
      </div>
      <div class="setting-control">{children}</div>
    </div>
  );
}

// A section shown as a page (`page`) has a level-one title; a group inside
// a section has a level-two one.
export function SettingsGroup({ id, title, lead, plain = false, page = false, children }) {
  const Heading = page ? "h1" : "h2";
  return (
    <section id={id} class="settings-group" aria-labelledby={`${id}-title`}>
      <Heading id={`${id}-title`} class="settings-group-title">{title}</Heading>
      {lead ? <p class="settings-group-lead">{lead}</p> : null}
      <div class="settings-group-body" data-group-surface={plain ? "plain" : "card"}>{children}</div>
    </section>
  );
}

export function SubHeading({ children }) {
  return <h3 class="settings-subhead" data-testid="settings-subhead">{children}</h3>;
}
