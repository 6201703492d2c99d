// URLs of the program's `ostrel` scheme for stored images and videos.
import { hexOf } from "./hash";

export const MEDIA_BASE = "ostrel://";

export type ImageSize = "small" | "720p" | "1080p" | "2k" | "4k" | "8k" | "square100" | "original";

// The viewer's ladder, smallest first, with each rung's edge in pixels.
export const VIEWER_LADDER: { size: ImageSize; edge: number }[] = [
  { size: "720p", edge: 720 },
  { size: "1080p", edge: 1080 },
  { size: "2k", edge: 1440 },
  { size: "4k", edge: 2160 },
];

// `completedAt`: when a download the UI asked for completed; the query
// makes the web view fetch the image anew.
export function imageUrl(hash: unknown, size: ImageSize = "square100", completedAt?: number): string {
  const url = `${MEDIA_BASE}image/${hexOf(hash)}/${size}`;
  return completedAt === undefined ? url : `${url}?t=${completedAt}`;
}

export function videoUrl(hash: unknown): string {
  return `${MEDIA_BASE}video/${hexOf(hash)}`;
}

// An image path inside rendered text ("/image/...") as a scheme URL.
export function rewriteImagePath(src: string): string {
  return src.startsWith("/image/") ? `${MEDIA_BASE}image/${src.slice("/image/".length)}` : src;
}

// The rung the viewer needs for what it shows: the first whose edge holds
// the larger displayed side at the device's pixel ratio and the zoom, else
// the largest.
export function viewerRung(width: number, height: number, pixelRatio: number, zoom: number): ImageSize {
  const needed = Math.max(width, height) * pixelRatio * zoom;
  return (VIEWER_LADDER.find((r) => r.edge >= needed) ?? VIEWER_LADDER[VIEWER_LADDER.length - 1]).size;
}

export function rungIndex(size: ImageSize): number {
  return VIEWER_LADDER.findIndex((r) => r.size === size);
}
