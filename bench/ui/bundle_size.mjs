// Sizes of the embedded browser UI, raw and gzipped, and the main script against its goal of
// staying below 799,151 bytes. One run, printed as ratios.
//   node bench/ui/bundle_size.mjs [build/src/app/assets/app-ui]
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { gzipSync } from "node:zlib";

const kGoal = 799151;
const dir = process.argv[2] ?? "build/src/app/assets/app-ui";
const files = [];
const walk = (folder) => {
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) walk(path);
    else files.push(path);
  }
};
walk(dir);
let main = null;
for (const path of files.sort()) {
  const bytes = readFileSync(path);
  const zipped = gzipSync(bytes, { level: 9 }).length;
  const name = relative(dir, path);
  console.log(`${name.padEnd(36)} ${String(bytes.length).padStart(9)} raw ${String(zipped).padStart(8)} gzip`);
  if (/^assets\/index-.*\.js$/.test(name)) main = bytes.length;
}
if (main === null) {
  console.error("no main script (assets/index-*.js)");
  process.exit(1);
}
console.log(`main script / goal: ${(main / kGoal).toFixed(3)} (goal below 1.0)`);
