import { describe, expect, it } from "vitest";
import { fileSize } from "../../src/media/size";

// The page's language outside a browser is English.
describe("fileSize", () => {
  it.each([
    [0, "0 bytes"],
    [1, "1 byte"],
    [230, "230 bytes"],
    [1500, "1.5 kB"],
    [1_500_000_000, "1.5 GB"],
  ])("%d → %s", (bytes, text) => {
    expect(fileSize(bytes).replace(/\u00a0/g, " ")).toBe(text);
  });
});
