// The image viewer's climb up the size ladder, the download states the
// screens show, and moving an item in a collection.
import { describe, expect, it } from "vitest";
import { Ladder, LADDER_DELAY_MS } from "../../src/media/ladder";
import { downloadState } from "../../src/media/transfers";
import { moved } from "../../src/media/data";
import type { ImageSize } from "../../src/bridge/media";

// A ladder on a hand-run clock whose decodes finish when the test says.
function rig() {
  const timers: { run: () => void; at: number }[] = [];
  let now = 0;
  const decodes: { url: string; done: () => void; fail: () => void }[] = [];
  const swaps: ImageSize[] = [];
  const ladder = new Ladder({
    decode: (url) => new Promise<void>((done, fail) => decodes.push({ url, done, fail: () => fail(new Error("broken")) })),
    urlOf: (size) => `img/${size}`,
    swap: (size) => swaps.push(size),
    setTimer: (run, ms) => {
      const timer = { run, at: now + ms };
      timers.push(timer);
      return timer;
    },
    clearTimer: (timer) => void timers.splice(timers.indexOf(timer as (typeof timers)[0]), 1),
  });
  const advance = (ms: number) => {
    now += ms;
    for (const timer of timers.filter((x) => x.at <= now)) {
      timers.splice(timers.indexOf(timer), 1);
      timer.run();
    }
  };
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return { ladder, decodes, swaps, advance, settle };
}

describe("the viewer's size ladder", () => {
  it("waits for the view to settle, then loads the needed rung and swaps only once it has decoded", async () => {
    const { ladder, decodes, swaps, advance, settle } = rig();
    ladder.changed(800, 600, 1, 1); // 800 px: the 1080p rung
    advance(LADDER_DELAY_MS - 1);
    ladder.changed(1200, 900, 1, 1); // changed again: the wait starts anew
    advance(LADDER_DELAY_MS - 1);
    expect(decodes).toEqual([]);
    advance(1);
    expect(decodes.map((d) => d.url)).toEqual(["img/2k"]);
    await settle();
    expect(swaps).toEqual([]);
    expect(ladder.shown).toBe("720p");
    decodes[0].done();
    await settle();
    expect(swaps).toEqual(["2k"]);
    expect(ladder.shown).toBe("2k");
  });

  it.each([
    // [width, height, pixel ratio, zoom, the rung it climbs to or null]
    [600, 400, 1, 1, null],
    [600, 400, 2, 1, "2k"],
    [700, 500, 1, 2, "2k"],
    [1000, 800, 2, 2, "4k"],
    [5000, 5000, 3, 8, "4k"],
  ] as const)("a %i×%i view at ratio %i and zoom %i climbs to %s", async (w, h, ratio, zoom, rung) => {
    const { ladder, decodes, swaps, advance, settle } = rig();
    ladder.changed(w, h, ratio, zoom);
    advance(LADDER_DELAY_MS);
    expect(decodes.map((d) => d.url)).toEqual(rung ? [`img/${rung}`] : []);
    decodes[0]?.done();
    await settle();
    expect(swaps).toEqual(rung ? [rung] : []);
  });

  it("never swaps for another image, after a failed decode, or down the ladder", async () => {
    const { ladder, decodes, swaps, advance, settle } = rig();
    ladder.changed(2000, 1000, 1, 1);
    advance(LADDER_DELAY_MS);
    ladder.reset(); // the next photo is shown meanwhile
    decodes[0].done();
    await settle();
    expect(swaps).toEqual([]);

    ladder.changed(2000, 1000, 1, 1);
    advance(LADDER_DELAY_MS);
    decodes[1].fail();
    await settle();
    expect(swaps).toEqual([]);
    expect(ladder.shown).toBe("720p");

    ladder.changed(2000, 1000, 1, 1);
    advance(LADDER_DELAY_MS);
    decodes[2].done();
    await settle();
    expect(swaps).toEqual(["4k"]);
    ladder.changed(300, 200, 1, 1); // smaller again: the larger rung stays
    advance(LADDER_DELAY_MS);
    expect(decodes).toHaveLength(3);
    expect(ladder.shown).toBe("4k");
  });
});

describe("download states", () => {
  it.each([
    [undefined, "none", undefined],
    [{ status: "queued" }, "queued", undefined],
    [{ status: "active", progress: 0.25, bytesTransferred: 25, totalBytes: 100 }, "active", 0.25],
    [{ status: "active", bytesTransferred: 30, size: 120 }, "active", 0.25],
    [{ status: "completed", progress: 1 }, "completed", 1],
    [{ status: "nopeer", errorReason: "no peer" }, "nopeer", undefined],
    [{ status: "failed", errorReason: "stream: timeout" }, "failed", undefined],
    [{ status: "failed", errorReason: "cancelled" }, "cancelled", undefined],
  ] as const)("%j is %s", (entry, kind, fraction) => {
    const d = downloadState(entry as Record<string, unknown> | undefined);
    expect(d.kind).toBe(kind);
    expect(d.fraction).toBe(fraction);
    expect(d.label).not.toBe("");
  });
});

describe("moving an item", () => {
  it.each([
    [[0, -1], ["a", "b", "c"]],
    [[0, 1], ["b", "a", "c"]],
    [[2, -1], ["a", "c", "b"]],
    [[2, 1], ["a", "b", "c"]],
    [[1, -5], ["b", "a", "c"]],
  ] as const)("from %j gives %j", ([from, by], want) => {
    expect(moved(["a", "b", "c"], from, by)).toEqual(want);
  });
});
