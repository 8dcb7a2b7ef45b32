// Lays out the player as the program embeds it: the page and its modules from player/, three.js
// as its own minified ES module and lucide bundled into one ES module, both under vendor/.
//   node build.mjs OUT_DIR
import { build } from "esbuild";
import { cpSync, mkdirSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) {
  console.error("usage: node build.mjs OUT_DIR");
  process.exit(2);
}
rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, "vendor"), { recursive: true });
cpSync(join(here, "player"), out, { recursive: true });
cpSync(join(here, "node_modules/three/build/three.module.min.js"), join(out, "vendor/three.module.min.js"));
await build({
  entryPoints: [join(here, "node_modules/lucide/dist/esm/lucide.js")],
  bundle: true,
  format: "esm",
  minify: true,
  legalComments: "none",
  outfile: join(out, "vendor/lucide.js"),
  logLevel: "warning",
});
