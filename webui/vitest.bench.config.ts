import { defineConfig } from "vitest/config";

// The harness's benchmarks: the built UI in Debian's Chromium against a
// real headless backend, timed and printed, never asserted (the machine's
// load decides the figures). Run by the script the build writes beside the
// benchmark programs (`./ostrel.sh bench`), never by the test pass.
export default defineConfig({
  test: {
    include: ["tests/harness/bench/*.bench.ts"],
    environment: "node",
    testTimeout: 1_800_000,
    hookTimeout: 300_000,
    fileParallelism: false,
  },
});
