import { describe, expect, it } from "vitest";
import {
  diskChanged,
  edited,
  type EditedDocument,
  isDirty,
  knowsRevision,
  opened,
  rebased,
  overwriteRequest,
  refused,
  reloaded,
  saved,
  saveRequest,
} from "./documentSave";

const v1 = { text: "one", revision: "3-100-7-1-0" };
const v2 = { text: "two (theirs)", revision: "12-200-8-2-0" };
const v3 = { text: "three (theirs again)", revision: "20-300-9-3-0" };

type Step = (doc: EditedDocument) => EditedDocument;
const type =
  (text: string): Step =>
  (doc) =>
    edited(doc, text);
const saveOk =
  (revision: string): Step =>
  (doc) =>
    saved(doc, saveRequest(doc)!, revision);
const conflictWith =
  (disk: typeof v1): Step =>
  (doc) =>
    refused(doc, disk);
const onDisk =
  (disk: typeof v1): Step =>
  (doc) =>
    diskChanged(doc, disk);
const reload: Step = reloaded;
const overwriteOk =
  (revision: string): Step =>
  (doc) =>
    saved(doc, overwriteRequest(doc)!, revision);

describe("saving against the revision on disk", () => {
  it.each([
    [
      "a save names the revision the text came from",
      [type("mine")],
      "mine",
      v1,
      null,
      { content: "mine", expected_revision: v1.revision },
    ],
    [
      "a new file asserts it does not exist yet",
      [],
      "",
      { text: "", revision: "" },
      null,
      { content: "", expected_revision: "" },
      { text: "", revision: "" },
    ],
    [
      "after a save the next one names the new revision",
      [type("mine"), saveOk("r2")],
      "mine",
      { text: "mine", revision: "r2" },
      null,
      { content: "mine", expected_revision: "r2" },
    ],
    [
      "text typed during a save stays unsaved",
      [type("mine"), (d: EditedDocument) => saved(edited(d, "mine+"), saveRequest(d)!, "r2")],
      "mine+",
      { text: "mine", revision: "r2" },
      null,
      { content: "mine+", expected_revision: "r2" },
    ],
    [
      "a 409 keeps both texts and sends nothing more until the user chooses",
      [type("mine"), conflictWith(v2)],
      "mine",
      v1,
      v2,
      null,
    ],
    [
      "reload takes the disk's text",
      [type("mine"), conflictWith(v2), reload],
      v2.text,
      v2,
      null,
      { content: v2.text, expected_revision: v2.revision },
    ],
    [
      "overwrite saves the user's text against the revision shown",
      [type("mine"), conflictWith(v2), overwriteOk("r9")],
      "mine",
      { text: "mine", revision: "r9" },
      null,
      { content: "mine", expected_revision: "r9" },
    ],
    [
      "a change on disk under an unedited document is followed",
      [onDisk(v2)],
      v2.text,
      v2,
      null,
      { content: v2.text, expected_revision: v2.revision },
    ],
    ["a change on disk under an edited document is a conflict", [type("mine"), onDisk(v2)], "mine", v1, v2, null],
    [
      "our own save coming back as a change is no conflict",
      [type("mine"), saveOk("r2"), onDisk({ text: "mine", revision: "r2" })],
      "mine",
      { text: "mine", revision: "r2" },
      null,
      { content: "mine", expected_revision: "r2" },
    ],
    [
      "an editor's own form of an unedited document is no edit",
      [(d: EditedDocument) => rebased(d, "ONE")],
      "ONE",
      { text: "ONE", revision: v1.revision },
      null,
      { content: "ONE", expected_revision: v1.revision },
    ],
    [
      "an edited document keeps its text when rebased",
      [type("mine"), (d: EditedDocument) => rebased(d, "ONE")],
      "mine",
      v1,
      null,
      { content: "mine", expected_revision: v1.revision },
    ],
    [
      "a further change during a conflict replaces the disk side",
      [type("mine"), conflictWith(v2), onDisk(v3)],
      "mine",
      v1,
      v3,
      null,
    ],
  ] as const)("%s", (_name, steps, text, base, conflict, request, start?: { text: string; revision: string }) => {
    let doc = opened(start ?? v1);
    for (const step of steps) doc = (step as Step)(doc);
    expect(doc.text).toBe(text);
    expect(doc.base).toEqual(base);
    expect(doc.conflict).toEqual(conflict);
    expect(saveRequest(doc)).toEqual(request);
  });

  it("overwrite after a conflict never names a revision the user has not seen", () => {
    let doc = refused(edited(opened(v1), "mine"), v2);
    expect(overwriteRequest(doc)).toEqual({ content: "mine", expected_revision: v2.revision });
    // The file changed again while the choice was open: the overwrite now names that revision.
    doc = diskChanged(doc, v3);
    expect(overwriteRequest(doc)?.expected_revision).toBe(v3.revision);
    expect(isDirty(doc)).toBe(true);
    expect(overwriteRequest(opened(v1))).toBeNull();
  });

  it("knows the revisions it holds: its own save's, and the conflict's while one is shown", () => {
    const mine = saved(edited(opened(v1), "mine"), { content: "mine", expected_revision: v1.revision }, "4-150-10-1-5");
    expect(knowsRevision(mine, "4-150-10-1-5")).toBe(true);
    expect(knowsRevision(mine, v1.revision)).toBe(false);
    const conflicted = refused(edited(mine, "mine, more"), v2);
    expect(knowsRevision(conflicted, v2.revision)).toBe(true);
    expect(knowsRevision(conflicted, v3.revision)).toBe(false);
    expect(knowsRevision(opened({ text: "", revision: "" }), "1-1-1-1-1")).toBe(false);
  });
});
