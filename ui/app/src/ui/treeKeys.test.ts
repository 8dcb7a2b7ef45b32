import { describe, expect, it } from "vitest";
import { treeKeyMove, type VisibleItem } from "./treeKeys";

// docs (open) > [img (open) > a.png, readme.md]; src (closed); notes.txt
const tree: VisibleItem[] = [
  { level: 1, expanded: true },
  { level: 2, expanded: true },
  { level: 3 },
  { level: 2 },
  { level: 1, expanded: false },
  { level: 1 },
];

describe("tree keys", () => {
  it.each([
    ["Down steps to the next visible item", 1, "ArrowDown", { focus: 2 }],
    ["Down on the last item stays", 5, "ArrowDown", null],
    ["Up steps back, into an open folder's last child", 4, "ArrowUp", { focus: 3 }],
    ["Up on the first item stays", 0, "ArrowUp", null],
    ["Home goes to the first item", 3, "Home", { focus: 0 }],
    ["End goes to the last visible item", 1, "End", { focus: 5 }],
    ["Right opens a closed folder", 4, "ArrowRight", { toggle: 4 }],
    ["Right on an open folder goes to its first child", 1, "ArrowRight", { focus: 2 }],
    ["Right on a file does nothing", 3, "ArrowRight", null],
    ["Left closes an open folder", 1, "ArrowLeft", { toggle: 1 }],
    ["Left on a file goes to its parent", 2, "ArrowLeft", { focus: 1 }],
    ["Left goes to the parent past an open sibling's children", 3, "ArrowLeft", { focus: 0 }],
    ["Left on a closed folder at the top stays", 4, "ArrowLeft", null],
    ["Left on a file at the top stays", 5, "ArrowLeft", null],
    ["another key does nothing", 0, "a", null],
  ] as const)("%s", (_name, index, key, move) => {
    expect(treeKeyMove(tree, index, key)).toEqual(move);
  });

  it("Right on an open folder whose children are still loading stays", () => {
    expect(treeKeyMove([{ level: 1, expanded: true }, { level: 1 }], 0, "ArrowRight")).toBeNull();
  });
});
