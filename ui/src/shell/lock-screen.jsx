// The lock screen: the password form and the forgot view.
import { useEffect, useRef, useState } from "preact/hooks";
import { appLockText as t } from "../strings/tables/app-lock.js";
import { Button } from "../components/controls.jsx";
import { useSubmitAfterKeys } from "../chat/key-settle.js";
import { Wordmark } from "./starting.jsx";

export function LockScreen({ client }) {
  const [password, setPassword] = useState("");
  const [forgot, setForgot] = useState(false);
  const field = useRef(null);
  const busy = client.busy.value;
  const error = client.error.value;
  const encrypted = client.status.value?.atRest === "encrypted";

  useEffect(() => {
    if (!busy && !forgot) field.current?.focus();
  }, [busy, forgot]);

  // Unlock by pointer waits for the password's last keys.
  const unlocking = useSubmitAfterKeys(async () => {
    if (client.busy.peek() || password === "") return;
    const typed = password;
    setPassword("");
    await client.unlockPassword(typed);
  }, { dimmed: password === "" });

  return (
    <main class="lock" data-testid="lock-screen">
      <div class="lock-card">
        <Wordmark />
        {forgot ? (
          <div data-testid="lock-forgot">
            <h1>{t.forgotTitle}</h1>
            <p>{t.forgotNote}</p>
            <Button onClick={() => setForgot(false)}>{t.back}</Button>
          </div>
        ) : (
          <>
            <h1 aria-live="polite">{t.locked}</h1>
            <p class="lock-subtitle" data-testid="lock-subtitle">{encrypted ? t.subtitleEncrypted : t.subtitlePlain}</p>
            <p>{t.leadPassword}</p>
            <form class="lock-form" onSubmit={unlocking.submit}>
              <label for="lock-password">{t.password}</label>
              <input ref={field} id="lock-password" data-testid="lock-password" class="control" type="password"
                autocomplete="current-password" placeholder={t.passwordPlaceholder} disabled={busy}
                aria-invalid={error ? "true" : "false"} aria-describedby="lock-hint lock-error"
                value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
              <p id="lock-hint" class="hint">{t.passwordHint}</p>
              <p id="lock-error" class="error" role="alert" data-testid="lock-error">{error || ""}</p>
              <Button kind="primary" type="submit" data-testid="lock-unlock" disabled={busy}
                {...unlocking.press}>
                {busy ? t.unlocking : t.unlock}
              </Button>
              <Button kind="quiet" onClick={() => setForgot(true)} data-testid="lock-forgot-link">{t.forgot}</Button>
            </form>
          </>
        )}
        <p class="lock-footer">{t.footer}</p>
      </div>
    </main>
  );
}
