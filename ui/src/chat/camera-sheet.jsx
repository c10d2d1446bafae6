// The camera sheet of "Take a photo": the system camera's video (the rear
// one where there are two, never the microphone), one frame taken as a JPEG
// and attached as a photo. The camera is released on every way out.
import { useEffect, useRef, useState } from "preact/hooks";
import { chatSettingsText as st } from "../strings/tables/chat-settings.js";
import { Button } from "../components/controls.jsx";
import { Modal } from "../components/modal.jsx";
import { photoName, startFailure } from "./composer-items.js";

// A refusal stands for the window's life: the sheet does not ask again.
let refused = false;

export function cameraOffered() {
  return typeof navigator !== "undefined" && typeof navigator.mediaDevices?.getUserMedia === "function";
}

export function CameraSheet({ store, onClose, onChoose }) {
  const t = st.composer;
  const [state, setState] = useState(refused ? "refused" : "starting");
  const video = useRef(null);
  const stream = useRef(null);
  const release = () => {
    for (const track of stream.current?.getTracks() ?? []) track.stop();
    stream.current = null;
  };
  useEffect(() => {
    if (refused) return release;
    let live = true;
    navigator.mediaDevices.getUserMedia({ video: { facingMode: { ideal: "environment" } }, audio: false }).then(
      (got) => {
        if (!live) {
          for (const track of got.getTracks()) track.stop();
          return;
        }
        stream.current = got;
        if (video.current) {
          video.current.srcObject = got;
          video.current.play?.().catch(() => {});
        }
        setState("live");
      },
      (error) => {
        if (!live) return;
        const failure = startFailure(error);
        if (failure === "refused") refused = true;
        setState(failure);
      },
    );
    return () => {
      live = false;
      release();
    };
  }, []);
  const close = () => {
    release();
    onClose();
  };
  const capture = async () => {
    try {
      const v = video.current;
      const canvas = document.createElement("canvas");
      canvas.width = v?.videoWidth || 640;
      canvas.height = v?.videoHeight || 480;
      canvas.getContext("2d").drawImage(v, 0, 0, canvas.width, canvas.height);
      const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/jpeg", 0.9));
      if (!blob) throw new Error("no picture");
      const bytes = new Uint8Array(await blob.arrayBuffer());
      release();
      onClose();
      await store.attachPhoto(photoName(), bytes);
    } catch {
      setState("failed");
    }
  };
  const line = state === "starting" ? t.cameraStarting : state === "refused" ? t.cameraRefused : state === "none" ? t.cameraNone
    : state === "failed" ? t.cameraFailed : null;
  const blocked = state === "refused" || state === "none";
  return (
    <Modal labelledBy="camera-title" testId="camera-capture-modal" onClose={close} class="modal-card camera-sheet" data-state={state}>
      <h2 id="camera-title">{t.takePhoto}</h2>
      <video ref={video} class="camera-video" data-testid="camera-video" autoplay playsInline muted hidden={state !== "live" && state !== "failed"} />
      {line ? <p role={blocked || state === "failed" ? "alert" : "status"} data-testid="camera-line">{line}</p> : null}
      <div class="modal-actions">
        <Button data-testid="camera-cancel" onClick={close}>{t.cameraCancel}</Button>
        {blocked ? <Button kind="primary" data-testid="camera-choose" onClick={() => { release(); onClose(); onChoose(); }}>{t.cameraChoose}</Button>
          : <Button kind="primary" data-testid="camera-capture" disabled={state !== "live" && state !== "failed"} onClick={capture}>{t.cameraCapture}</Button>}
      </div>
    </Modal>
  );
}
