// The forum screens' own rules: characters and trimming as the backend
// counts them, pages of posts that meet at a shared creation time, and
// comments threaded by the comment they answer.
import { describe, expect, it } from "vitest";
import { chars, trimSpace } from "../../src/app/text";
import { appendPage, checkPost, commentOk, nextBefore, threadOf, visibleThreads, type Row } from "../../src/forums/data";

describe("forum texts", () => {
  it.each([
    ["ascii", "abc", 3],
    ["two-byte letters", "ää", 2],
    ["astral characters are one each", "𝄞😀", 2],
    ["combining mark counts apart", "e\u0301", 2],
    ["empty", "", 0],
  ])("counts %s", (_name, text, n) => expect(chars(text)).toBe(n));

  it.each([
    ["next line is white space", "\u0085x\u0085", "x"],
    ["no-break and ideographic spaces", "\u00a0\u3000x\u2028", "x"],
    ["a byte order mark is not", "\ufeffx", "\ufeffx"],
    ["inner space stays", "  a  b ", "a  b"],
  ])("trims like the backend: %s", (_name, text, want) => expect(trimSpace(text)).toBe(want));

  it.each([
    { title: ` ${"𝄞".repeat(300)} `, body: "", want: {} },
    { title: "ä".repeat(301), body: "", want: { title: "long" } },
    { title: "\u0085 \u00a0", body: "", want: { title: "empty" } },
    { title: "t", body: "ä".repeat(40000), want: {} },
    { title: "t", body: `${"ä".repeat(39999)}😀😀`, want: { body: "long" } },
  ])("a post's title and body at their limits", ({ title, body, want }) => expect(checkPost(title, body)).toEqual(want));

  it("a comment is counted untrimmed and must hold more than space", () => {
    expect(commentOk(` ${"x".repeat(9999)}`)).toBe(true);
    expect(commentOk(` ${"x".repeat(10000)}`)).toBe(false);
    expect(commentOk("   ")).toBe(false);
  });
});

// The backend's page: newest first, before `before`, cut after `limit`
// rows only where the creation time changes.
function backendPage(all: Row[], limit: number, before?: number): Row[] {
  const sel = all.filter((p) => before === undefined || (p.createdAt as number) < before).sort((x, y) => (y.createdAt as number) - (x.createdAt as number));
  let end = Math.min(sel.length, limit);
  while (end > 0 && end < sel.length && sel[end].createdAt === sel[end - 1].createdAt) end++;
  return sel.slice(0, end);
}

describe("post pages", () => {
  it.each([1, 7, 50])("500 posts in runs of shared times, pages of %i: each once", (limit) => {
    const all = Array.from({ length: 500 }, (_, i) => ({ hash: i.toString(16).padStart(64, "0"), createdAt: 1000 + Math.floor(i / 13) }));
    let shown: Row[] = [];
    for (let page = backendPage(all, limit); page.length; page = backendPage(all, limit, nextBefore(shown))) shown = appendPage(shown, page);
    expect(shown.map((p) => p.hash).sort()).toEqual(all.map((p) => p.hash).sort());
  });

  it("a page repeating posts already shown adds only the new ones, in order", () => {
    const p = (h: string, t: number) => ({ hash: h.repeat(64), createdAt: t });
    expect(appendPage([p("a", 3), p("b", 2)], [p("b", 2), p("c", 2), p("d", 1)]).map((r) => (r.hash as string)[0])).toEqual(["a", "b", "c", "d"]);
    expect(nextBefore([p("a", 3), p("b", 2)])).toBe(2);
    expect(nextBefore([])).toBeUndefined();
  });
});

describe("comment threads", () => {
  const c = (h: string, replyTo?: string, withdrawn = false): Row => ({ hash: h.repeat(64), replyTo: replyTo?.repeat(64), withdrawn });
  const shape = (ts: ReturnType<typeof threadOf>): unknown => ts.map((t) => [(t.row.hash as string)[0], shape(t.replies)]);

  it("nests replies under what they answer; a reply to a comment not listed stands at the top", () => {
    const threads = threadOf([c("a"), c("b", "a"), c("c", "b"), c("d", "z"), c("e")]);
    expect(shape(threads)).toEqual([["a", [["b", [["c", []]]]]], ["d", []], ["e", []]]);
  });

  it("hides withdrawn comments unless asked, keeping one whose replies stay", () => {
    const threads = threadOf([c("a", undefined, true), c("b", "a"), c("c", undefined, true), c("d", "c", true)]);
    expect(shape(visibleThreads(threads, false))).toEqual([["a", [["b", []]]]]);
    expect(shape(visibleThreads(threads, true))).toEqual([["a", [["b", []]]], ["c", [["d", []]]]]);
  });
});
