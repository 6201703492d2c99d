// A presentation file read into a new presentation's content: what is
// taken, what is made up, and what refuses the file with which text.
import { describe, expect, it } from "vitest";
import { Hash } from "../../src/bridge/hash";
import { isPresentationFile, readPresentationFile } from "../../src/media/presentation_file";

const HASH = "ab".repeat(32);

describe("a presentation file", () => {
  it("keeps name, description, tags and each slide, its file references as bytes", () => {
    const file = JSON.stringify({
      name: " Kickoff ",
      description: "Plans",
      tags: ["q3", 7, ""],
      slides: [
        { id: "one", position: { x: 5, y: 6 }, width: 800, element: { type: "image", file: { hash: { __buf: HASH.toUpperCase() }, name: "a.jpg", type: "image/jpeg" } } },
        { element: { type: "text", text: "# Hello" } },
      ],
    });
    const r = readPresentationFile(file, "deck.json");
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    const { slides, ...rest } = r.content as { slides: Record<string, unknown>[] };
    expect(rest).toEqual({ name: "Kickoff", description: "Plans", tags: ["q3"] });
    expect(slides[0]).toMatchObject({ id: "one", position: { x: 5, y: 6 }, width: 800 });
    const ref = (slides[0].element as { file: { hash: unknown } }).file.hash;
    expect(ref).toBeInstanceOf(Hash);
    expect((ref as Hash).hex).toBe(HASH);
    // Made up where the file has none: an id, a place after the one before.
    expect(typeof slides[1].id).toBe("string");
    expect(slides[1].id).not.toBe("");
    expect(slides[1].position).toEqual({ x: 1000, y: 0 });
    expect(slides[1].element).toEqual({ type: "text", text: "# Hello" });
  });

  it("without a name takes the file's; a bare list is its slides", () => {
    const r = readPresentationFile(JSON.stringify([{ element: { type: "text", text: "x" } }]), "Board meeting.JSON");
    expect(r.ok && r.content.name).toBe("Board meeting");
  });

  const refused: [string, string, string][] = [
    ["not JSON", "{slides:", "presentations.error.parse"],
    ["a number", "42", "presentations.error.parse"],
    ["slides not a list", JSON.stringify({ slides: { a: 1 } }), "presentations.error.parse"],
    ["a slide without an element", JSON.stringify({ slides: [{ id: "x" }] }), "presentations.error.parse"],
    ["an element that is text", JSON.stringify({ slides: [{ element: "hi" }] }), "presentations.error.parse"],
    ["no slides at all", JSON.stringify({ name: "Empty" }), "presentations.error.noSlides"],
    ["an empty list of slides", JSON.stringify({ slides: [] }), "presentations.error.noSlides"],
  ];
  it.each(refused)("refuses %s", (_name, text, error) => {
    expect(readPresentationFile(text, "f.json")).toEqual({ ok: false, error });
  });

  it("is known by its type or its name", () => {
    expect([isPresentationFile("a.json", ""), isPresentationFile("a", "application/json"), isPresentationFile("a.JSON", "text/plain"), isPresentationFile("a.png", "image/png")]).toEqual([true, true, true, false]);
  });
});
