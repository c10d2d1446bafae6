// The full-window screen shown while the app is still starting.
import { appLockText as t } from "../strings/tables/app-lock.js";
import { Mark } from "../character/character.jsx";

export function Wordmark() {
  return (
    <div class="wordmark" data-testid="lock-wordmark">
      <Mark width={28} />
      <span class="wordmark-text">Tolvar</span>
    </div>
  );
}

// wordsLang names the status words' language where it may not be the
// page's: the copy of this screen that the document itself carries is in
// English.
export function StartingScreen({ state = "", build = "", wordsLang }) {
  return (
    <main class="starting" data-testid="lock-gate-starting">
      <div class="starting-card">
        <Wordmark />
        <div class="spinner" aria-hidden="true" />
        <p class="starting-status" role="status" data-words={wordsLang}>{t.starting}</p>
        <p class="startup-state" data-testid="startup-state">{state}</p>
        <p class="build-info" data-testid="build-info">{build}</p>
      </div>
    </main>
  );
}
