import { describe, expect, it } from "vitest";
import type { ChangeBatch, FileEntry } from "../api/fs";
import { emptyTree, stepTree, type TreeInput, type TreeModel } from "./workspaceTree";

const file = (path: string): FileEntry => ({ path, name: path.split("/").pop()!, kind: "file" });
const dir = (path: string): FileEntry => ({ path, name: path.split("/").pop()!, kind: "directory" });
const ready = (revision: number): TreeInput => ({ type: "ready", revision });
const listed = (path: string, revision: number, entries: FileEntry[]): TreeInput => ({
  type: "snapshot",
  snapshot: { path, revision, entries },
});
const files = (revision: number, changes: ChangeBatch["changes"], reset = false): TreeInput => ({
  type: "files",
  batch: { revision, reset, changes },
});
const lost: TreeInput = { type: "files", batch: null };

// A workspace at revision 4 with src/ listed: root holds src/ and b.txt, src/ holds a.ts.
const opened = [ready(4), listed("", 4, [dir("src"), file("b.txt")]), listed("src", 4, [file("src/a.ts")])];

function run(inputs: TreeInput[]) {
  let model: TreeModel = emptyTree;
  const reloads: boolean[] = [];
  const changed: string[] = [];
  const gone: string[] = [];
  for (const input of inputs) {
    const step = stepTree(model, input);
    model = step.model;
    reloads.push(step.reload);
    changed.push(...step.changed);
    gone.push(...step.gone);
  }
  const shown = Object.fromEntries([...model.folders].map(([path, entries]) => [path, entries.map((e) => e.name)]));
  return { revision: model.revision, reload: reloads[reloads.length - 1], changed, gone, shown };
}

describe("the workspace tree", () => {
  it.each([
    ["the first ready only records the revision", [ready(7)], { revision: 7, reload: false, changed: [], shown: {} }],
    [
      "a batch adds, updates and deletes in listed folders, sorted with folders first",
      [
        ...opened,
        files(5, [
          { path: "A.md", kind: "added", entry: file("A.md") },
          { path: "lib", kind: "added", entry: dir("lib") },
          { path: "src/a.ts", kind: "deleted" },
          { path: "b.txt", kind: "updated", entry: { ...file("b.txt"), size: 3 } },
        ]),
      ],
      {
        revision: 5,
        reload: false,
        changed: ["A.md", "lib", "src/a.ts", "b.txt"],
        gone: ["src/a.ts"],
        shown: { "": ["lib", "src", "A.md", "b.txt"], src: [] },
      },
    ],
    [
      "a change in a folder never listed is only marked",
      [...opened, files(5, [{ path: "docs/x.md", kind: "added", entry: file("docs/x.md") }])],
      { revision: 5, reload: false, changed: ["docs/x.md"], shown: { "": ["src", "b.txt"], src: ["a.ts"] } },
    ],
    [
      "a deleted folder takes its listed contents with it",
      [...opened, files(5, [{ path: "src", kind: "deleted" }])],
      { revision: 5, reload: false, changed: ["src"], gone: ["src"], shown: { "": ["b.txt"] } },
    ],
    [
      "a folder replaced by a file is no longer listed",
      [...opened, files(5, [{ path: "src", kind: "updated", entry: file("src") }])],
      { revision: 5, reload: false, changed: ["src"], shown: { "": ["b.txt", "src"] } },
    ],
    [
      "a gap in revisions reloads the whole tree",
      [...opened, files(6, [{ path: "c.txt", kind: "added", entry: file("c.txt") }])],
      { revision: 6, reload: true, changed: [], shown: { "": ["src", "b.txt"], src: ["a.ts"] } },
    ],
    [
      "a batch marked reset reloads the whole tree",
      [...opened, files(5, [], true)],
      { revision: 5, reload: true, changed: [], shown: { "": ["src", "b.txt"], src: ["a.ts"] } },
    ],
    [
      '"filesystem_reset" reloads the whole tree',
      [...opened, lost],
      { revision: 4, reload: true, changed: [], shown: { "": ["src", "b.txt"], src: ["a.ts"] } },
    ],
    [
      "a first ready after a listing at an older revision reloads",
      [listed("", 3, [file("b.txt")]), ready(5)],
      { revision: 5, reload: true, changed: [], shown: { "": ["b.txt"] } },
    ],
    [
      "a first ready at the listing's revision does not",
      [listed("", 5, [file("b.txt")]), ready(5)],
      { revision: 5, reload: false, changed: [], shown: { "": ["b.txt"] } },
    ],
    [
      "batches merge into a listing taken while the stream was already open (no ready of its own)",
      [listed("", 5, [file("b.txt")]), files(6, [{ path: "c", kind: "added", entry: file("c") }])],
      { revision: 6, reload: false, changed: ["c"], shown: { "": ["b.txt", "c"] } },
    ],
    [
      "a reconnection's ready reloads even when the revision did not move",
      [...opened, ready(4)],
      { revision: 4, reload: true, changed: [], shown: { "": ["src", "b.txt"], src: ["a.ts"] } },
    ],
    [
      "a restarted server's lower revision is taken as it comes",
      [
        ...opened,
        files(5, [{ path: "c", kind: "added", entry: file("c") }]),
        ready(1),
        files(2, [{ path: "d", kind: "added", entry: file("d") }]),
      ],
      { revision: 2, reload: false, changed: ["c", "d"], shown: { "": ["src", "b.txt", "c", "d"], src: ["a.ts"] } },
    ],
    [
      "a batch at or below the last revision was already seen",
      [...opened, files(4, [{ path: "b.txt", kind: "deleted" }]), files(3, [{ path: "b.txt", kind: "deleted" }], true)],
      { revision: 4, reload: false, changed: [], shown: { "": ["src", "b.txt"], src: ["a.ts"] } },
    ],
    [
      "a later batch after a reload request merges into the tree it left",
      [...opened, files(9, [], true), files(10, [{ path: "src/z.ts", kind: "added", entry: file("src/z.ts") }])],
      { revision: 10, reload: false, changed: ["src/z.ts"], shown: { "": ["src", "b.txt"], src: ["a.ts", "z.ts"] } },
    ],
    [
      "a listing drops listed folders below that are gone, keeps the rest, and never lowers the revision",
      [
        ...opened,
        listed("src/deep", 4, [file("src/deep/x")]),
        listed("lib", 4, [file("lib/y")]),
        files(5, [{ path: "q", kind: "added", entry: file("q") }]),
        listed("", 3, [dir("src"), file("q")]),
      ],
      { revision: 5, reload: false, changed: ["q"], shown: { "": ["src", "q"], src: ["a.ts"], "src/deep": ["x"] } },
    ],
  ] as const)("%s", (_name, inputs, expected) => {
    expect(run([...inputs])).toEqual({ gone: [], ...expected });
  });

  it("tells the revisions a batch gives its files, and none for a path gone", () => {
    let model: TreeModel = emptyTree;
    for (const input of opened) model = stepTree(model, input).model;
    const step = stepTree(
      model,
      files(5, [
        { path: "b.txt", kind: "updated", entry: file("b.txt"), revision: "3-9-1-9-0" },
        { path: "lib", kind: "added", entry: dir("lib") },
        { path: "src/a.ts", kind: "deleted", revision: "stale" },
      ]),
    );
    expect([...step.revisions]).toEqual([["b.txt", "3-9-1-9-0"]]);
    expect(stepTree(step.model, lost).revisions.size).toBe(0);
  });
});
