import type { ReactNode } from "react";
import { Button } from "./parts";

// A refused save: the user's text stays in its editor, the disk's text beside it, until the user
// reloads (takes the disk's) or overwrites (saves theirs against the disk's revision shown).
export function ConflictPanel({
  busy,
  onReload,
  onOverwrite,
  children,
}: {
  busy: boolean;
  onReload: () => void;
  onOverwrite: () => void;
  children: ReactNode;
}) {
  return (
    <section
      aria-labelledby="conflict-title"
      data-conflict=""
      className="flex min-h-0 flex-col border-amber-400 bg-amber-50 dark:border-amber-700 dark:bg-amber-950/40"
    >
      <div role="alert" className="flex flex-wrap items-center gap-2 px-3 py-2">
        <h2 id="conflict-title" className="mr-auto text-sm font-semibold">
          The file changed on disk since it was opened. Your text is kept; the disk's version is shown below.
        </h2>
        <Button onClick={onReload} disabled={busy}>
          Reload from disk
        </Button>
        <Button kind="danger" onClick={onOverwrite} disabled={busy}>
          Overwrite with mine
        </Button>
      </div>
      <div className="min-h-0 flex-1 overflow-auto border-t border-amber-300 dark:border-amber-800">{children}</div>
    </section>
  );
}
