import { describe, expect, it } from "vitest";
import { edited, opened } from "./documentSave";
import { DraftStore } from "./drafts";

const disk = { text: "print('train')\n", revision: "15-1" };
const typed = (text: string) => edited(opened(disk), text);

describe("unsaved edits kept across editors", () => {
  it("keeps an edited document, lets it go once saved or undone, and tells only on a change", () => {
    const store = new DraftStore();
    let told = 0;
    store.subscribe(() => told++);
    store.keep("src/train.py", typed("print('tuned')\n"));
    expect(store.get("src/train.py")?.text).toBe("print('tuned')\n");
    const shown = store.paths();
    expect([...shown]).toEqual(["src/train.py"]);
    store.keep("notes.txt", opened(disk));
    expect(store.paths()).toBe(shown);
    store.keep("src/train.py", typed(disk.text));
    expect(store.get("src/train.py")).toBeUndefined();
    expect(store.paths().size).toBe(0);
    expect(told).toBe(2);
  });

  it("keeps a document whose save was refused even when its text is the base's", () => {
    const store = new DraftStore();
    store.keep("a", { ...opened(disk), conflict: { text: "theirs", revision: "6-2" } });
    expect(store.paths().has("a")).toBe(true);
  });

  it.each([
    ["a rename moves the entry's edit", "move", "src/train.py", "src/fit.py", ["docs/a.md", "src/fit.py", "srcs/b.py"]],
    [
      "a folder's rename moves the edits beneath it, not a sibling sharing its prefix",
      "move",
      "src",
      "lib",
      ["docs/a.md", "lib/train.py", "srcs/b.py"],
    ],
    ["a delete drops the entry's edit", "drop", "src/train.py", "", ["docs/a.md", "srcs/b.py"]],
    ["a folder's delete drops the edits beneath it only", "drop", "src", "", ["docs/a.md", "srcs/b.py"]],
  ])("%s", (_name, verb, from, to, left) => {
    const store = new DraftStore();
    for (const path of ["src/train.py", "srcs/b.py", "docs/a.md"]) store.keep(path, typed(`edited ${path}`));
    if (verb === "move") store.move(from, to);
    else store.drop(from);
    expect([...store.paths()].sort()).toEqual(left);
    if (verb === "move") expect(store.get(to === "lib" ? "lib/train.py" : to)?.text).toBe("edited src/train.py");
  });
});
