// The start-up smoke report: once per start the page tells the app what
// model state it saw (the app ignores it unless a harness asked for one).
// The bridge may come up after the page's first instant, so a missing
// bridge is waited for; any other failure is the report.
export async function reportStartupSmoke(call, wait = (ms) => new Promise((r) => setTimeout(r, ms))) {
  for (let tries = 0; ; tries++) {
    let report;
    try {
      report = { ok: true, modelState: String(await call("model_state")), error: null };
    } catch (error) {
      if (error instanceof Error && /bridge is not available/.test(error.message) && tries < 100) {
        await wait(100);
        continue;
      }
      const text = typeof error === "string" ? error : error instanceof Error ? error.message : JSON.stringify(error);
      report = { ok: false, modelState: null, error: text };
    }
    try {
      await call("report_startup_smoke", report);
    } catch (_) {
      // Nothing to tell: the harness sees the time-out instead.
    }
    return report;
  }
}
