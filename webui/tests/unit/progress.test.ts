// The players' saved places: saves go to the node one at a time, in the
// order they were made, and a read of a place comes after the saves made
// before it.
import { beforeEach, describe, expect, it, vi } from "vitest";

const sent: { op: string; args: unknown[]; answer: (r: [unknown, unknown]) => void }[] = [];
vi.mock("../../src/app/rpc", () => ({
  rpc: (op: string, args: unknown[]) => new Promise((answer) => sent.push({ op, args, answer })),
}));

const { readProgress, saveProgress } = await import("../../src/media/progress");
const settle = () => new Promise((r) => setTimeout(r, 0));

describe("saved places", () => {
  beforeEach(() => void (sent.length = 0));

  it("sends each save once the one before has answered, and reads after them", async () => {
    saveProgress("v1", 2.5, {});
    saveProgress("v1", 4, { duration: 10 });
    const read = readProgress("v1");
    await settle();
    expect(sent.map((r) => r.op)).toEqual(["video.progress.set"]);
    expect(sent[0].args).toEqual(["v1", 2.5, {}]);

    sent[0].answer([undefined, null]);
    await settle();
    expect(sent.map((r) => r.op)).toEqual(["video.progress.set", "video.progress.set"]);
    expect(sent[1].args).toEqual(["v1", 4, { duration: 10 }]);

    sent[1].answer([undefined, null]);
    await settle();
    expect(sent.map((r) => r.op)).toEqual(["video.progress.set", "video.progress.set", "video.progress.get"]);
    sent[2].answer([undefined, 4]);
    expect(await read).toEqual([undefined, 4]);
  });

  it("goes on after a save that failed", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    saveProgress("v2", 1, {});
    const read = readProgress("v2");
    await settle();
    sent[0].answer([new Error("gone"), undefined]);
    await settle();
    expect(sent.map((r) => r.op)).toEqual(["video.progress.set", "video.progress.get"]);
    expect(logged).toHaveBeenCalledWith("video.progress.set failed:", expect.any(Error));
    sent[1].answer([undefined, 0]);
    expect(await read).toEqual([undefined, 0]);
    logged.mockRestore();
  });
});
