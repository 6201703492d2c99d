import { defineConfig, mergeConfig } from "vite";
import { gatePlugin } from "./scripts/gate.mjs";
import { shared } from "./vite.shared.ts";

// The application's own UI, at the root of the app origin.
export default defineConfig(
  mergeConfig(shared, {
    root: ".",
    base: "/",
    plugins: [gatePlugin("Ostrel")],
    build: { outDir: "dist" },
  }),
);
