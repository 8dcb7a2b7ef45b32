import { within } from "../live/workspaceTree";
import { type EditedDocument, isDirty } from "./documentSave";

// Unsaved edits of workspace files, kept by path for as long as the page lives: an editor closed
// by opening another file, or by leaving the screen, gives its edit back when the file opens again.
// While any is kept, leaving the page asks first.

export class DraftStore {
  private readonly drafts = new Map<string, EditedDocument>();
  private readonly listeners = new Set<() => void>();
  private shown: ReadonlySet<string> = new Set();

  // An edited document is kept; one that is back to the disk's text is let go.
  keep(path: string, doc: EditedDocument): void {
    if (isDirty(doc) || doc.conflict) this.drafts.set(path, doc);
    else if (!this.drafts.delete(path)) return;
    this.changed();
  }

  get(path: string): EditedDocument | undefined {
    return this.drafts.get(path);
  }

  // A rename carries the edits of the entry and of everything beneath it.
  move(from: string, to: string): void {
    const moved = [...this.drafts].filter(([path]) => within(path, from));
    if (!moved.length) return;
    for (const [path] of moved) this.drafts.delete(path);
    for (const [path, doc] of moved) this.drafts.set(to + path.slice(from.length), doc);
    this.changed();
  }

  // A deleted entry's edits, and those beneath it, go with it.
  drop(under: string): void {
    const gone = [...this.drafts.keys()].filter((path) => within(path, under));
    for (const path of gone) this.drafts.delete(path);
    if (gone.length) this.changed();
  }

  // The paths with unsaved edits; the same set until one comes or goes.
  paths = (): ReadonlySet<string> => this.shown;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private changed(): void {
    this.shown = new Set(this.drafts.keys());
    for (const listener of [...this.listeners]) listener();
  }
}

export const drafts = new DraftStore();

// Closing, reloading or leaving the page with edits unsaved asks first.
if (typeof window !== "undefined") {
  window.addEventListener("beforeunload", (event) => {
    if (drafts.paths().size === 0) return;
    event.preventDefault();
    // Older engines ask only when a value is returned.
    event.returnValue = "";
  });
}
