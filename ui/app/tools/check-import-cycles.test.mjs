import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { importGraph, importLoops } from "./check-import-cycles.mjs";

const folders = [];
afterEach(() => {
  for (const folder of folders.splice(0)) rmSync(folder, { recursive: true, force: true });
});

function loopsIn(files) {
  const root = mkdtempSync(join(tmpdir(), "import-loops-"));
  folders.push(root);
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(dirname(join(root, name)), { recursive: true });
    writeFileSync(join(root, name), text);
  }
  return importLoops(importGraph(root)).map((loop) => loop.map((file) => relative(root, file)));
}

describe("check-import-cycles", () => {
  it("names each loop once, through type-only, re-exporting and lazy imports", () => {
    const loops = loopsIn({
      "api/a.ts": 'import type { B } from "./b";\nexport type A = B;',
      "api/b.ts": 'export { c } from "../c";\nexport type B = number;',
      "c.ts": 'import { a } from "./api/a";\nexport const c = 1;',
      "screens/One.tsx": 'const Two = lazy(() => import("./Two"));',
      "screens/Two.tsx": 'import { x } from "./One";',
      "self.ts": 'import { y } from "./self";',
    });
    expect(loops.sort()).toEqual([
      ["api/a.ts", "api/b.ts", "c.ts"],
      ["screens/One.tsx", "screens/Two.tsx"],
      ["self.ts"],
    ]);
  });

  it("passes a tree that only imports downwards, packages and missing files aside", () => {
    const loops = loopsIn({
      "api/http.ts": 'import { z } from "zod";\nexport const get = 1;',
      "api/runs.ts": 'import { get } from "./http";\nimport { gone } from "./missing";',
      "screens/Runs.tsx": 'import { get } from "../api/http";\nimport { runs } from "../api/runs";',
    });
    expect(loops).toEqual([]);
  });
});
