import { describe, expect, it } from "vitest";
import { createHash } from "node:crypto";
import { inlineScripts, scriptHash } from "../../scripts/asset-table.mjs";
import { gateScript } from "../../scripts/gate.mjs";

describe("policy hashes of a document's inline scripts", () => {
  it("takes classic inline scripts only, byte for byte", () => {
    const html = `<script type="module" crossorigin src="/assets/a.js"></script><script>one()</script>
<SCRIPT>\n two();\n</SCRIPT><script src=x.js></script>`;
    expect(inlineScripts(html)).toEqual(["one()", "\n two();\n"]);
  });

  it("hashes the UTF-8 bytes, as the browser does", () => {
    const gate = gateScript("Ostrel");
    expect(gate).toContain("\u2019");
    const expected = createHash("sha256").update(Buffer.from(gate, "utf8")).digest("base64");
    expect(scriptHash(gate)).toBe(`'sha256-${expected}'`);
    expect(scriptHash(gate)).toHaveLength(53);
  });
});
