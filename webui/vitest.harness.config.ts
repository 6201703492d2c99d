import { defineConfig } from "vitest/config";

// Harness tests: the built UI in Debian's Chromium, its commands carried to
// a real headless backend with its own quon-core (OSTREL_HARNESS_NODE,
// OSTREL_QUON_CORE, OSTREL_WEBUI_DIST).
export default defineConfig({
  test: {
    include: ["tests/harness/**/*.test.ts"],
    environment: "node",
    // Each wait inside a test has its own 120 s deadline; a test may hold several.
    testTimeout: 900_000,
    hookTimeout: 300_000,
    fileParallelism: false,
    // A poll waits for what it looks for as long as any other wait does.
    expect: { poll: { timeout: 120_000 } },
  },
});
