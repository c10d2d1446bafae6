// The zoom levels of a drawing's preview, in percent.
export const ZOOM_LEVELS = [50, 75, 100, 125, 150, 200, 250, 300];

export const zoomIn = (z) => ZOOM_LEVELS.find((l) => l > z) ?? ZOOM_LEVELS[ZOOM_LEVELS.length - 1];
export const zoomOut = (z) => [...ZOOM_LEVELS].reverse().find((l) => l < z) ?? ZOOM_LEVELS[0];
