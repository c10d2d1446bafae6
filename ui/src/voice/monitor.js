// The microphone level monitor, apart from the listener: what live
// conversation and the interview's talk mode watch to notice someone
// talking over a voice.
// Levels of the microphone with echo cancellation, every 50 ms over 1024
// samples: (20·log10(RMS) + 60) / 60 within 0–1.
export async function openMonitor(nav = navigator, win = window) {
  const stream = await nav.mediaDevices?.getUserMedia?.({ audio: { echoCancellation: true } });
  if (!stream) return null;
  const Context = win.AudioContext ?? win.webkitAudioContext;
  if (!Context) {
    for (const track of stream.getTracks()) track.stop();
    return null;
  }
  const context = new Context();
  const source = context.createMediaStreamSource(stream);
  const analyser = context.createAnalyser();
  analyser.fftSize = 1024;
  source.connect(analyser);
  const samples = new Float32Array(1024);
  const opened = performance.now();
  let listener = null;
  const timer = setInterval(() => {
    analyser.getFloatTimeDomainData(samples);
    let sum = 0;
    for (const v of samples) sum += v * v;
    const rms = Math.sqrt(sum / samples.length);
    const db = rms > 0 ? 20 * Math.log10(rms) : -60;
    listener?.(Math.min(1, Math.max(0, (db + 60) / 60)), performance.now() - opened);
  }, 50);
  return {
    onLevel: (fn) => { listener = fn; },
    close: () => {
      clearInterval(timer);
      for (const track of stream.getTracks()) track.stop();
      context.close?.();
    },
  };
}
