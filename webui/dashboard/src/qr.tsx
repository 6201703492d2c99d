// QR codes both ways: drawn as an SVG of dark modules (always dark on a
// light square, whatever the theme, so any camera reads it), and read
// from the pixels of a picked image or a camera frame.
import jsQR from "jsqr";
import { encode } from "uqr";

// The dark modules as one path of unit squares, with the quiet zone the
// encoder adds around them.
export function qrPath(text: string): { size: number; path: string } {
  const qr = encode(text, { ecc: "M", border: 2 });
  let path = "";
  qr.data.forEach((row, y) => {
    row.forEach((dark, x) => {
      if (dark) path += `M${x} ${y}h1v1h-1z`;
    });
  });
  return { size: qr.size, path };
}

export function QrCode({ text, label, testId }: { text: string; label: string; testId?: string }) {
  const { size, path } = qrPath(text);
  return (
    <svg class="qr" viewBox={`0 0 ${size} ${size}`} role="img" aria-label={label} data-testid={testId} shape-rendering="crispEdges">
      <rect width={size} height={size} fill="#fff" />
      <path d={path} fill="#000" />
    </svg>
  );
}

// The text of the first QR code found in RGBA pixels, light on dark too.
export function readQr(pixels: Uint8ClampedArray, width: number, height: number): string | undefined {
  const found = jsQR(pixels, width, height, { inversionAttempts: "attemptBoth" });
  return found?.data || undefined;
}

// Largest edge an image is scaled to before it is searched: a photo from
// a phone is far larger than a code needs, and jsQR's time grows with the
// pixels.
const MAX_EDGE = 1600;

// Reads the QR code in an image file; undefined when the image holds none
// or cannot be decoded.
export async function readQrFile(file: Blob): Promise<string | undefined> {
  let bitmap: ImageBitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    return undefined;
  }
  const scale = Math.min(1, MAX_EDGE / Math.max(bitmap.width, bitmap.height));
  const w = Math.max(1, Math.round(bitmap.width * scale));
  const h = Math.max(1, Math.round(bitmap.height * scale));
  const canvas = document.createElement("canvas");
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  if (!ctx) return undefined;
  ctx.drawImage(bitmap, 0, 0, w, h);
  bitmap.close();
  return readQr(ctx.getImageData(0, 0, w, h).data, w, h);
}
