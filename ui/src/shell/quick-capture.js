// Quick-capture texts: the app sends what the clipboard held when the
// capture shortcut was pressed; the shell opens the remember sheet with it.

// The remember sheet's length limit, in characters.
export const CAPTURE_LIMIT = 500;

export function captureText(raw) {
  const text = String(raw ?? "").replace(/\r\n/g, "\n").trim();
  return [...text].slice(0, CAPTURE_LIMIT).join("").trimEnd();
}

// Subscribes once; texts that come before the terms are accepted are
// dropped. A failing subscription is ignored. Answers its stop function.
export function followQuickCapture({ client, accepted, open }) {
  const channel = client.channel();
  let live = true;
  channel.onmessage = (event) => {
    if (live && accepted()) open(captureText(event?.text));
  };
  client.call("quick_capture_events", { onEvent: channel }).catch(() => {});
  return () => { live = false; };
}
