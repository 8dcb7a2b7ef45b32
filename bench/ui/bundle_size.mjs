// Sizes of the embedded browser UI, raw and gzipped: every file with its role, what the first
// page load fetches against what loads on demand, and the main script against its goal of staying
// below 799,151 bytes. One run, printed as ratios.
//   node bench/ui/bundle_size.mjs [build/src/app/assets/app-ui]
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, sep } from "node:path";
import { gzipSync } from "node:zlib";
import { kRoles } from "../../ui/app/tools/check-bundle.mjs";

const kGoal = 799151;
// What the page itself loads before any view is asked for.
const kFirstLoad = new Set(["the page", "the main script", "the stylesheet"]);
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
const totals = { first: [0, 0], later: [0, 0] };
for (const path of files.sort()) {
  const bytes = readFileSync(path);
  const zipped = gzipSync(bytes, { level: 9 }).length;
  const name = relative(dir, path).split(sep).join("/");
  const role = kRoles.find(([, pattern]) => pattern.test(name))?.[0] ?? "not a role of the table";
  console.log(`${name.padEnd(40)} ${String(bytes.length).padStart(9)} raw ${String(zipped).padStart(8)} gzip  ${role}`);
  const total = kFirstLoad.has(role) ? totals.first : totals.later;
  total[0] += bytes.length;
  total[1] += zipped;
  if (/^assets\/index-.*\.js$/.test(name)) main = bytes.length;
}
console.log(`first page load: ${totals.first[0]} raw, ${totals.first[1]} gzip`);
console.log(`loaded on demand: ${totals.later[0]} raw, ${totals.later[1]} gzip`);
if (main === null) {
  console.error("no main script (assets/index-*.js)");
  process.exit(1);
}
console.log(`main script / goal: ${(main / kGoal).toFixed(3)} (goal below 1.0)`);
