import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { checkBundle } from "./check-bundle.mjs";

const kPage =
  "<!doctype html><html><head><title>Zorvane</title>" +
  '<script type="module" crossorigin src="/assets/index-CtJHw_Fi.js"></script>' +
  '<link rel="stylesheet" crossorigin href="/assets/index-CTVQ0h0X.css"></head><body><div id="root"></div></body></html>';

// A build as served: the nine roles.
const kServed = {
  "assets/AvatarOverlay-CvVdU0Ct.js": "export default 1;",
  "assets/MetricPlot-wXzq4YXH.js": "export default 1;",
  "assets/ReportEditor-R2iD7MLn.js": "export default 1;",
  "assets/ThreeSceneView-DL5rUnYS.js": "export default 1;",
  "assets/index-CTVQ0h0X.css": "body{}",
  "assets/index-CtJHw_Fi.js": "import('./MetricPlot-wXzq4YXH.js');",
  "assets/player-DFHz9MU3.glb": "glTF",
  "assets/three.module-B0P2dKzn.js": "export const a = 1;",
  "index.html": kPage,
};

const folders = [];
afterEach(() => {
  for (const folder of folders.splice(0)) rmSync(folder, { recursive: true, force: true });
});

function build(files) {
  const dir = mkdtempSync(join(tmpdir(), "bundle-"));
  folders.push(dir);
  for (const [path, text] of Object.entries(files)) {
    if (text === null) continue;
    mkdirSync(dirname(join(dir, path)), { recursive: true });
    writeFileSync(join(dir, path), text);
  }
  return dir;
}

describe("the bundle check", () => {
  // Each row: what changes in the served build, and the problems the check names.
  const cases = [
    ["the build as served", {}, []],
    [
      "a source map beside a chunk",
      { "assets/index-CtJHw_Fi.js.map": "{}" },
      ["unexpected file: assets/index-CtJHw_Fi.js.map"],
    ],
    ["a stray shared chunk", { "assets/webgl-Ab12Cd34.js": "" }, ["unexpected file: assets/webgl-Ab12Cd34.js"]],
    [
      "a chunk's own stylesheet",
      { "assets/ReportEditor-Zz99Yy88.css": "" },
      ["unexpected file: assets/ReportEditor-Zz99Yy88.css"],
    ],
    ["an icon copied from public/", { "favicon.svg": "<svg/>" }, ["unexpected file: favicon.svg"]],
    ["a chunk outside assets/", { "AvatarOverlay-CvVdU0Ct.js": "" }, ["unexpected file: AvatarOverlay-CvVdU0Ct.js"]],
    ["a missing view", { "assets/MetricPlot-wXzq4YXH.js": null }, ["missing the metric plot chunk"]],
    ["a missing model", { "assets/player-DFHz9MU3.glb": null }, ["missing the avatar model"]],
    [
      "three.js inlined under another name",
      { "assets/three.module-B0P2dKzn.js": null, "assets/three.core-B0P2dKzn.js": "" },
      ["unexpected file: assets/three.core-B0P2dKzn.js", "missing three.js"],
    ],
    [
      "two builds of the main script",
      { "assets/index-Other123.js": "" },
      ["more than one file for the main script: assets/index-CtJHw_Fi.js, assets/index-Other123.js"],
    ],
    [
      "a source map inside a chunk",
      { "assets/ThreeSceneView-DL5rUnYS.js": "x;\n//# sourceMappingURL=data:application/json;base64,e30=" },
      ["source map named in assets/ThreeSceneView-DL5rUnYS.js"],
    ],
    [
      "a page loading an older script",
      { "index.html": kPage.replace("index-CtJHw_Fi.js", "index-Old00000.js") },
      ["index.html does not load /assets/index-CtJHw_Fi.js"],
    ],
    [
      "a page without its stylesheet",
      { "index.html": kPage.replace(/<link rel="stylesheet"[^>]*>/, "") },
      ["index.html does not load /assets/index-CTVQ0h0X.css"],
    ],
    [
      "a page without its mount",
      { "index.html": kPage.replace(' id="root"', "") },
      ['index.html needs one element with the id "root"'],
    ],
    ["no page", { "index.html": null }, ["missing the page"]],
  ];
  it.each(cases)("%s", (_name, change, problems) => {
    expect(checkBundle(build({ ...kServed, ...change }))).toEqual(problems);
  });
});
