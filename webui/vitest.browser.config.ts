import { defineConfig } from "vitest/config";

// Page tests: Debian's Chromium, driven by playwright-core, against the
// program's own asset table served on loopback (OSTREL_ASSET_SERVER).
export default defineConfig({
  test: {
    include: ["tests/browser/**/*.test.ts"],
    environment: "node",
    // Each wait inside a test has its own 120 s deadline; a test may hold a few.
    testTimeout: 600_000,
    hookTimeout: 120_000,
    fileParallelism: false,
    // A poll waits for what it looks for as long as any other wait does.
    expect: { poll: { timeout: 120_000 } },
  },
});
