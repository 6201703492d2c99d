// Turns a built web tree into the program's asset table:
//   node scripts/asset-table.mjs <builtDir> <outDir>
// writes <outDir>/assets_blob.bin (every file as one Brotli stream, end to
// end), assets_blob.S (which links that blob in) and assets_table.cpp (path,
// place in the blob and size of each file, sorted by path, and the hashes of
// the inline scripts of the HTML documents for the content security policy).
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, readdirSync, statSync, writeFileSync, existsSync } from "node:fs";
import path from "node:path";
import zlib from "node:zlib";

function files(dir, base = dir) {
  const out = [];
  for (const name of readdirSync(dir).sort()) {
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) out.push(...files(full, base));
    else out.push({ full, key: "/" + path.relative(base, full).split(path.sep).join("/") });
  }
  return out;
}

// Fonts and images are compressed already: the strongest setting would spend
// seconds of every build to gain nothing on them.
const PACKED = /\.(woff2?|png|jpe?g|webp|gif|wasm)$/;

function compress(key, bytes) {
  return zlib.brotliCompressSync(bytes, {
    params: {
      [zlib.constants.BROTLI_PARAM_QUALITY]: PACKED.test(key) ? 4 : zlib.constants.BROTLI_MAX_QUALITY,
      [zlib.constants.BROTLI_PARAM_SIZE_HINT]: bytes.length,
    },
  });
}

// The classic inline scripts of a document (no src, no module type): what
// the policy has to allow by hash.
export function inlineScripts(html) {
  const out = [];
  const re = /<script\b([^>]*)>([\s\S]*?)<\/script>/gi;
  for (let m; (m = re.exec(html)); ) {
    if (/\bsrc\s*=/i.test(m[1])) continue;
    out.push(m[2]);
  }
  return out;
}

export function scriptHash(source) {
  return `'sha256-${createHash("sha256").update(source, "utf8").digest("base64")}'`;
}

// A C++ string literal for any bytes: printable ASCII as is, the rest escaped.
function cString(text) {
  let s = '"';
  for (const b of Buffer.from(text, "utf8")) {
    if (b === 0x22 || b === 0x5c) s += "\\" + String.fromCharCode(b);
    else if (b >= 0x20 && b < 0x7f && b !== 0x3f) s += String.fromCharCode(b);
    else s += "\\" + b.toString(8).padStart(3, "0");
  }
  return s + '"';
}

function write(file, content) {
  // Unchanged outputs keep their time stamps, so nothing downstream rebuilds.
  if (existsSync(file) && readFileSync(file).equals(Buffer.from(content))) return;
  writeFileSync(file, content);
}

function main(builtDir, outDir) {
  mkdirSync(outDir, { recursive: true });
  const entries = files(builtDir).sort((a, b) => Buffer.compare(Buffer.from(a.key), Buffer.from(b.key)));
  if (!entries.some((e) => e.key === "/index.html")) throw new Error(`${builtDir} has no index.html`);
  const hashes = new Set();
  const chunks = [];
  let offset = 0;
  const rows = [];
  for (const e of entries) {
    const bytes = readFileSync(e.full);
    if (e.key.endsWith(".html")) for (const s of inlineScripts(bytes.toString("utf8"))) hashes.add(scriptHash(s));
    const packed = compress(e.key, bytes);
    rows.push(`    {${cString(e.key)}, ${offset}u, ${packed.length}u, ${bytes.length}u},`);
    chunks.push(packed);
    offset += packed.length;
  }
  const blob = Buffer.concat(chunks);
  const digest = createHash("sha256").update(blob).digest("hex");
  const blobPath = path.resolve(outDir, "assets_blob.bin");
  write(blobPath, blob);
  write(
    path.join(outDir, "assets_blob.S"),
    `/* Generated from the built web UI; the digest makes a changed blob a changed object. */
    .section .rodata
    .balign 16
    .globl ostrel_asset_blob
ostrel_asset_blob:
    .incbin ${JSON.stringify(blobPath)}
    .globl ostrel_asset_blob_end
ostrel_asset_blob_end:
    .byte 0
ostrel_asset_blob_digest:
    .ascii "${digest}"
    .section .note.GNU-stack,"",@progbits
`,
  );
  write(
    path.join(outDir, "assets_table.cpp"),
    `// Generated from the built web UI by webui/scripts/asset-table.mjs.
#include "shell/assets/embedded_assets.h"

extern "C" const std::uint8_t ostrel_asset_blob[];
extern "C" const std::uint8_t ostrel_asset_blob_end[];

namespace shell {
namespace {

// Sorted by path, byte for byte.
constexpr AssetEntry kEntries[] = {
${rows.join("\n")}
};

constexpr std::string_view kScriptHashes[] = {
${[...hashes].sort().map((h) => `    ${cString(h)},`).join("\n")}
};

}  // namespace

const AssetTable& embedded_asset_table() {
  static const AssetTable table{
      std::span<const std::uint8_t>(ostrel_asset_blob, static_cast<std::size_t>(ostrel_asset_blob_end - ostrel_asset_blob)),
      kEntries, kScriptHashes};
  return table;
}

}  // namespace shell
`,
  );
}

if (process.argv[1] && import.meta.url.endsWith(path.basename(process.argv[1]))) {
  const [builtDir, outDir] = process.argv.slice(2);
  if (!builtDir || !outDir) {
    console.error("usage: asset-table.mjs <builtDir> <outDir>");
    process.exit(2);
  }
  main(builtDir, outDir);
}
