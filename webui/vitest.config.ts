import { defineConfig } from "vitest/config";

// Unit tests: plain Node, no browser.
export default defineConfig({
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
    // A deadline, not a measure: a loaded machine may take seconds to import a module.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
