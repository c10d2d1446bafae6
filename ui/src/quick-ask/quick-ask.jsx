// The quick-ask window's interface.
export function QuickAsk() {
  return (
    <main class="quick-ask" data-testid="quick-ask-root">
      <p class="starting-status" role="status">Starting Tolvar…</p>
    </main>
  );
}
