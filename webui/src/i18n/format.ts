// The message format of the catalogues: literal text, {name}, and
// {name, plural|select, key {case} ... other {case}} with `#` for the plural
// number. The same rules, texts and positions as the backend's formatter;
// both are checked against one file of vectors.
import { pluralCategory } from "./plural";

export type Part =
  | { kind: "text"; text: string }
  | { kind: "hash" }
  | { kind: "arg"; name: string }
  | { kind: "plural" | "select"; name: string; cases: Branch[] };

export interface Branch {
  key: string;
  parts: Part[];
}

export type ArgValue = string | number;
// Named arguments; with a list of pairs, the first of a name wins.
export type Args = Record<string, ArgValue> | [string, ArgValue][];

export const MAX_NESTING = 256;

export class ParseError extends Error {}

// Characters with the Unicode White_Space property.
function isSpace(c: number): boolean {
  return (c >= 0x09 && c <= 0x0d) || c === 0x20 || c === 0x85 || c === 0xa0 || c === 0x1680 ||
    (c >= 0x2000 && c <= 0x200a) || c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000;
}

function isNameChar(c: number): boolean {
  return (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || (c >= 48 && c <= 57) || c === 95;
}

const OPEN = 0x7b, CLOSE = 0x7d, HASH = 0x23, COMMA = 0x2c, EQUALS = 0x3d;

class Parser {
  // Positions count code points, as the backend's do.
  private readonly cps: number[];
  private readonly chars: string[];
  private pos = 0;
  private depth = 0;

  constructor(text: string) {
    this.chars = Array.from(text);
    this.cps = this.chars.map((c) => c.codePointAt(0)!);
  }

  run(): Part[] {
    const parts = this.level(false);
    if (this.pos < this.cps.length) throw new ParseError(`unexpected '}' at ${this.pos}`);
    return parts;
  }

  private atEnd(): boolean {
    return this.pos >= this.cps.length;
  }
  private nextIs(c: number): boolean {
    return !this.atEnd() && this.cps[this.pos] === c;
  }
  private skipSpace(): void {
    while (!this.atEnd() && isSpace(this.cps[this.pos])) this.pos++;
  }
  private readName(): string {
    const start = this.pos;
    while (!this.atEnd() && isNameChar(this.cps[this.pos])) this.pos++;
    return this.chars.slice(start, this.pos).join("");
  }
  private expect(c: string): never {
    throw new ParseError(`expected '${c}' at ${this.pos}`);
  }

  // Parts until a '}' (left unread) or the end.
  private level(pluralContext: boolean): Part[] {
    const out: Part[] = [];
    let start = this.pos;
    const flush = () => {
      if (start < this.pos) out.push({ kind: "text", text: this.chars.slice(start, this.pos).join("") });
    };
    while (!this.atEnd()) {
      const c = this.cps[this.pos];
      if (c === CLOSE) break;
      if (c === OPEN) {
        flush();
        out.push(this.placeholder(pluralContext));
        start = this.pos;
      } else if (c === HASH && pluralContext) {
        flush();
        out.push({ kind: "hash" });
        start = ++this.pos;
      } else {
        this.pos++;
      }
    }
    flush();
    return out;
  }

  private placeholder(pluralContext: boolean): Part {
    this.pos++;
    this.skipSpace();
    const name = this.readName();
    if (!name) throw new ParseError(`expected an argument name at ${this.pos}`);
    this.skipSpace();
    if (this.nextIs(CLOSE)) {
      this.pos++;
      return { kind: "arg", name };
    }
    if (!this.nextIs(COMMA)) this.expect(",");
    this.pos++;
    this.skipSpace();
    const type = this.readName();
    if (type !== "plural" && type !== "select") throw new ParseError(`unknown argument type '${type}' (only plural, select)`);
    this.skipSpace();
    if (!this.nextIs(COMMA)) this.expect(",");
    this.pos++;
    if (this.depth === MAX_NESTING) throw new ParseError(`cases nested deeper than ${MAX_NESTING} levels at ${this.pos}`);
    this.depth++;
    const cases: Branch[] = [];
    for (;;) {
      this.skipSpace();
      if (this.atEnd()) throw new ParseError(`unclosed {${name}, ${type}, …}`);
      if (this.cps[this.pos] === CLOSE) {
        this.pos++;
        if (!cases.some((b) => b.key === "other")) throw new ParseError(`{${name}, ${type}, …} needs an 'other' case`);
        this.depth--;
        return { kind: type, name, cases };
      }
      let key: string;
      if (this.cps[this.pos] === EQUALS) {
        this.pos++;
        const digits = this.readName();
        if (!/^[0-9]+$/.test(digits)) throw new ParseError(`expected digits after '=' at ${this.pos}`);
        key = `=${digits}`;
      } else {
        key = this.readName();
        if (!key) throw new ParseError(`expected a selector at ${this.pos}`);
      }
      if (cases.some((b) => b.key === key)) throw new ParseError(`duplicate selector '${key}'`);
      this.skipSpace();
      if (!this.nextIs(OPEN)) this.expect("{");
      this.pos++;
      const parts = this.level(pluralContext || type === "plural");
      if (!this.nextIs(CLOSE)) this.expect("}");
      this.pos++;
      cases.push({ key, parts });
    }
  }
}

// Throws ParseError with the backend's text.
export function parse(text: string): Part[] {
  return new Parser(text).run();
}

// The shortest text that reads back as the same number, never with an
// exponent: 1, 2.5, 1e21 as twenty-two digits.
export function formatNumber(x: number): string {
  if (Number.isNaN(x)) return "NaN";
  if (!Number.isFinite(x)) return x < 0 ? "-inf" : "inf";
  if (x === 0) return "0";
  const s = String(x);
  const m = /^(-?)(\d)(?:\.(\d+))?e([+-]\d+)$/.exec(s);
  if (!m) return s;
  const [, sign, lead, rest = "", expText] = m;
  const digits = lead + rest;
  const exp = Number(expText);
  if (exp >= 0) {
    const whole = digits.length <= exp + 1 ? digits + "0".repeat(exp + 1 - digits.length) : `${digits.slice(0, exp + 1)}.${digits.slice(exp + 1)}`;
    return sign + whole;
  }
  return `${sign}0.${"0".repeat(-exp - 1)}${digits}`;
}

const DECIMAL = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;

function argOf(args: Args, name: string): ArgValue | undefined {
  if (Array.isArray(args)) return args.find(([n]) => n === name)?.[1];
  return Object.prototype.hasOwnProperty.call(args, name) ? args[name] : undefined;
}

function pluralNumber(v: ArgValue | undefined): number {
  if (v === undefined) return 0;
  if (typeof v === "number") return v;
  return DECIMAL.test(v) ? Number(v) : 0;
}

function pick(cases: Branch[], key: string): Branch | undefined {
  return cases.find((b) => b.key === key);
}

function renderInto(out: string[], parts: Part[], args: Args, id: string, n: number | undefined): void {
  for (const p of parts) {
    switch (p.kind) {
      case "text":
        out.push(p.text);
        break;
      case "hash":
        out.push(n === undefined ? "#" : formatNumber(n));
        break;
      case "arg": {
        const v = argOf(args, p.name);
        out.push(v === undefined ? `{${p.name}}` : typeof v === "number" ? formatNumber(v) : v);
        break;
      }
      case "plural": {
        const x = pluralNumber(argOf(args, p.name));
        const b = pick(p.cases, `=${formatNumber(x)}`) ?? pick(p.cases, pluralCategory(id, x)) ?? pick(p.cases, "other");
        if (b) renderInto(out, b.parts, args, id, x);
        break;
      }
      case "select": {
        const v = argOf(args, p.name);
        const value = v === undefined ? "" : typeof v === "number" ? formatNumber(v) : v;
        const b = pick(p.cases, value) ?? pick(p.cases, "other");
        if (b) renderInto(out, b.parts, args, id, n);
        break;
      }
    }
  }
}

// `catalogueId` picks the plural rule: the language of the catalogue the
// message came from.
export function render(parts: Part[], args: Args, catalogueId: string): string {
  const out: string[] = [];
  renderInto(out, parts, args, catalogueId, undefined);
  return out.join("");
}
