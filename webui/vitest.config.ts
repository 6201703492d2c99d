import { defineConfig } from "vitest/config";

// Unit tests: plain Node, no browser.
export default defineConfig({
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
  },
});
