// Builds both entries and the app map into one folder, the tree the app
// origin serves: node scripts/build.mjs [outDir] (default dist).
import { build } from "vite";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { buildAppMap } from "./app-map.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const webui = path.resolve(here, "..");
const outDir = path.resolve(process.argv[2] ?? path.join(webui, "dist"));

await build({
  configFile: path.join(webui, "vite.config.ts"),
  logLevel: "warn",
  build: { outDir },
});
await build({
  configFile: path.join(webui, "vite.dashboard.config.ts"),
  logLevel: "warn",
  build: { outDir: path.join(outDir, "dashboard") },
});

const map = buildAppMap({ srcDir: path.join(webui, "src"), baseDir: webui, appName: "Ostrel" });
await mkdir(outDir, { recursive: true });
await writeFile(path.join(outDir, "app-map.json"), JSON.stringify(map, null, 2) + "\n");
