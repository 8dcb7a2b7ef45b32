// Checks a build of the browser UI holds exactly the files the server embeds: one of each of the
// nine roles below and nothing else (no stray chunk, no source map), with the page naming its own
// main script and stylesheet. Prints each problem and fails when there is one.
//   node tools/check-bundle.mjs OUT_DIR
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, sep } from "node:path";
import { fileURLToPath } from "node:url";

const hashed = (name, extension) => new RegExp(`^assets/${name.replace(".", "\\.")}-[A-Za-z0-9_-]+\\.${extension}$`);

export const kRoles = [
  ["the avatar overlay chunk", hashed("AvatarOverlay", "js")],
  ["the metric plot chunk", hashed("MetricPlot", "js")],
  ["the report editor chunk", hashed("ReportEditor", "js")],
  ["the three.js scene viewer chunk", hashed("ThreeSceneView", "js")],
  ["the stylesheet", hashed("index", "css")],
  ["the main script", hashed("index", "js")],
  ["the avatar model", hashed("player", "glb")],
  ["three.js", hashed("three.module", "js")],
  ["the page", /^index\.html$/],
];

function filesUnder(dir) {
  const found = [];
  const walk = (folder) => {
    for (const name of readdirSync(folder).sort()) {
      const path = join(folder, name);
      if (statSync(path).isDirectory()) walk(path);
      else found.push(relative(dir, path).split(sep).join("/"));
    }
  };
  walk(dir);
  return found;
}

// The problems of the build in `dir`; none when it is as served.
export function checkBundle(dir) {
  const problems = [];
  const files = filesUnder(dir);
  const byRole = new Map(kRoles.map(([role]) => [role, []]));
  for (const file of files) {
    const role = kRoles.find(([, pattern]) => pattern.test(file));
    if (role) byRole.get(role[0]).push(file);
    else problems.push(`unexpected file: ${file}`);
  }
  for (const [role, matches] of byRole) {
    if (matches.length === 0) problems.push(`missing ${role}`);
    if (matches.length > 1) problems.push(`more than one file for ${role}: ${matches.join(", ")}`);
  }
  for (const file of files.filter((name) => name.endsWith(".js"))) {
    if (/[#@]\s*sourceMappingURL=/.test(readFileSync(join(dir, file), "utf8"))) {
      problems.push(`source map named in ${file}`);
    }
  }
  const [page] = byRole.get("the page");
  if (page) {
    const html = readFileSync(join(dir, page), "utf8");
    const named = (role, pattern) => {
      const [file] = byRole.get(role);
      if (file && !pattern(`/${file}`).test(html)) problems.push(`index.html does not load /${file}`);
    };
    const quoted = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    named("the main script", (path) => new RegExp(`<script type="module"[^>]*src="${quoted(path)}"`));
    named("the stylesheet", (path) => new RegExp(`<link rel="stylesheet"[^>]*href="${quoted(path)}"`));
    if (!/<title>Zorvane<\/title>/.test(html)) problems.push("index.html is not titled Zorvane");
    if ((html.match(/id="root"/g) ?? []).length !== 1) problems.push('index.html needs one element with the id "root"');
  }
  return problems;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const dir = process.argv[2];
  if (!dir) {
    console.error("usage: check-bundle.mjs OUT_DIR");
    process.exit(2);
  }
  const problems = checkBundle(dir);
  for (const problem of problems) console.error(`bundle check: ${problem}`);
  process.exit(problems.length ? 1 : 0);
}
