// The full-window screen shown while the app is still starting.
export function StartingScreen({ state = "", build = "" }) {
  return (
    <main class="starting" data-testid="lock-gate-starting">
      <div class="starting-card">
        <div class="wordmark" data-testid="lock-wordmark">
          <span class="wordmark-logo" aria-hidden="true" />
          <span class="wordmark-text">Tolvar</span>
        </div>
        <div class="spinner" aria-hidden="true" />
        <p class="starting-status" role="status">Starting Tolvar…</p>
        <p class="startup-state" data-testid="startup-state">{state}</p>
        <p class="build-info" data-testid="build-info">{build}</p>
      </div>
    </main>
  );
}
