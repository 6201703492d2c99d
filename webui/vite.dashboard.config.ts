import { defineConfig, mergeConfig } from "vite";
import { fileURLToPath } from "node:url";
import { gatePlugin } from "./scripts/gate.mjs";
import { shared } from "./vite.shared.ts";

// The dashboard: a second entry under /dashboard/, with its own bundle,
// style sheet and fonts.
export default defineConfig(
  mergeConfig(shared, {
    root: fileURLToPath(new URL("./dashboard", import.meta.url)),
    base: "/dashboard/",
    plugins: [gatePlugin("this app")],
    build: { outDir: fileURLToPath(new URL("./dist/dashboard", import.meta.url)) },
  }),
);
