// Plural categories by language: one, few, many or other.
function operands(x: number): { i: number; f: number; million: boolean } {
  if (Number.isNaN(x)) return { i: 0, f: 0, million: false };
  const a = Math.abs(x);
  const i = Math.trunc(a);
  const f = Number.isFinite(a) ? a - i : 0;
  return { i, f, million: f === 0 && i !== 0 && i % 1e6 === 0 };
}

const inRange = (v: number, lo: number, hi: number) => v >= lo && v <= hi;
const fewEnding = (i: number) => inRange(i % 10, 2, 4) && !inRange(i % 100, 12, 14);
const defaultRule = (o: { i: number; f: number }) => (o.f === 0 && o.i === 1 ? "one" : "other");

export function pluralCategory(languageId: string, x: number): string {
  const o = operands(x);
  const id = languageId.replace(/_/g, "-").replace(/[A-Z]/g, (c) => c.toLowerCase());
  if (id === "pt-pt") return o.million ? "many" : defaultRule(o);
  const lang = id.split("-")[0];
  if (lang === "fr" || lang === "pt") return o.i < 2 ? "one" : o.million ? "many" : "other";
  if (lang === "es" || lang === "it") return o.million ? "many" : defaultRule(o);
  if (["ja", "zh", "ko", "th", "vi", "id"].includes(lang)) return "other";
  if (lang === "pl") {
    if (o.f !== 0) return "other";
    if (o.i === 1) return "one";
    return fewEnding(o.i) ? "few" : "many";
  }
  if (lang === "ru" || lang === "uk") {
    if (o.f !== 0) return "other";
    if (o.i % 10 === 1 && o.i % 100 !== 11) return "one";
    return fewEnding(o.i) ? "few" : "many";
  }
  return defaultRule(o);
}
