// Marks the root element of a desktop page: data-desktop="true" and
// data-platform darwin, linux or win32. Phones and tablets get neither.
const MOBILE = /iPhone|iPad|iPod|Android/;

export function platformMark(platform: string): "darwin" | "linux" | "win32" {
  const p = platform.toLowerCase();
  if (p.includes("mac")) return "darwin";
  if (p.includes("linux")) return "linux";
  return "win32";
}

// True when the page is a desktop page (and was marked).
export function applyPageMarks(root: HTMLElement, userAgent: string, platform: string): boolean {
  if (MOBILE.test(userAgent)) return false;
  root.dataset.desktop = "true";
  root.dataset.platform = platformMark(platform);
  return true;
}
