// A file's size in the page's language, in the largest unit that keeps it
// at one or more.
import { i18n } from "../i18n";

const UNITS = ["byte", "kilobyte", "megabyte", "gigabyte", "terabyte"] as const;

export function fileSize(bytes: number): string {
  let value = Math.max(0, bytes);
  let unit = 0;
  while (value >= 1000 && unit < UNITS.length - 1) {
    value /= 1000;
    unit++;
  }
  // Bytes in words ("230 bytes", "230 tavua"): the short form of the byte is
  // "byte" whatever the count; the larger units read well short ("1.5 GB").
  return new Intl.NumberFormat(i18n.language, { style: "unit", unit: UNITS[unit], unitDisplay: unit ? "short" : "long", maximumFractionDigits: unit ? 1 : 0 }).format(value);
}
