import { Square } from "lucide-react";
import { useMemo } from "react";
import { listRuns, type RunEntry, sortRuns, stopRun, worldName } from "../api/runs";
import { useAction, useChanges, useLoaded } from "../ui/hooks";
import { Button, Empty, ErrorText, Header } from "../ui/parts";
import { VirtualList } from "../ui/VirtualList";

const kRowHeight = 40;
// On a narrow screen the start time goes, so the state and the stop button stay in view.
const kColumns =
  "grid grid-cols-[minmax(0,1fr)_5rem_3rem_4.75rem] sm:grid-cols-[minmax(8rem,2fr)_minmax(6rem,1fr)_minmax(9rem,1.2fr)_5rem_6rem] items-center gap-2 px-4";

function started(entry: RunEntry): string {
  const when = entry.run.started_at ? new Date(entry.run.started_at) : null;
  if (when && !Number.isNaN(when.getTime())) return when.toLocaleString();
  return entry.last_registered_ms ? new Date(entry.last_registered_ms).toLocaleString() : "—";
}

function RunRow({ entry, index }: { entry: RunEntry; index: number }) {
  const stop = useAction();
  const name = entry.run.name || entry.id;
  return (
    <div
      role="row"
      aria-rowindex={index + 2}
      data-run={entry.id}
      data-live={entry.live ? "true" : "false"}
      className={`${kColumns} border-b border-zinc-100 text-sm dark:border-zinc-900`}
      style={{ height: kRowHeight }}
    >
      <div role="cell" className="min-w-0">
        {/* Element Timing marks the first row's text (bench/ui/runs_first_paint.mjs). */}
        <div className="truncate font-medium" {...(index === 0 ? { elementtiming: "first-run-row" } : {})}>
          {worldName(entry.run) || name}
        </div>
        <div className="truncate text-xs text-zinc-600 dark:text-zinc-400">{name}</div>
      </div>
      <div role="cell" className="truncate">
        {entry.run.outcome || (entry.live ? "running" : "—")}
      </div>
      <div role="cell" className="hidden truncate sm:block">
        {started(entry)}
      </div>
      <div role="cell">
        {entry.live ? (
          <span className="rounded bg-green-100 px-1.5 py-0.5 text-xs font-medium text-green-900 dark:bg-green-950 dark:text-green-200">
            live
          </span>
        ) : (
          <span className="text-xs text-zinc-600 dark:text-zinc-400">ended</span>
        )}
      </div>
      <div role="cell">
        {entry.live && (
          <Button kind="danger" aria-label={`Stop ${name}`} disabled={stop.busy} onClick={() => stop.run(() => stopRun(entry.id))}>
            <Square size={12} aria-hidden="true" /> Stop
          </Button>
        )}
        {stop.error && (
          <span role="alert" className="block truncate text-xs text-red-700 dark:text-red-300" title={stop.error}>
            {stop.error}
          </span>
        )}
      </div>
    </div>
  );
}

export function Runs() {
  const runs = useLoaded(listRuns);
  // The app's run watcher publishes "runs.changed" for runs registered straight with the daemon too.
  useChanges(["runs.changed"], runs.reload);
  const sorted = useMemo(() => sortRuns(runs.data ?? []), [runs.data]);
  return (
    <section aria-labelledby="runs-title" className="flex min-h-0 flex-1 flex-col">
      <Header title="Runs" id="runs-title">
        <span className="text-sm text-zinc-600 dark:text-zinc-400">
          {runs.data ? `${sorted.filter((r) => r.live).length} live of ${sorted.length}` : ""}
        </span>
      </Header>
      <div className="px-4">
        <ErrorText>{runs.error}</ErrorText>
      </div>
      {runs.data && sorted.length === 0 ? (
        <Empty title="No runs yet">Runs appear here when a world starts under the app root or registers with the daemon.</Empty>
      ) : (
        <VirtualList
          label="Runs"
          items={sorted}
          rowHeight={kRowHeight}
          header={
            <div role="row" aria-rowindex={1} className={`${kColumns} border-b border-zinc-200 py-1.5 text-xs font-semibold uppercase text-zinc-600 dark:border-zinc-800 dark:text-zinc-400`}>
              <span role="columnheader">World</span>
              <span role="columnheader">Outcome</span>
              <span role="columnheader" className="hidden sm:block">
                Started
              </span>
              <span role="columnheader">State</span>
              <span role="columnheader">
                <span className="sr-only">Actions</span>
              </span>
            </div>
          }
          render={(entry, index) => <RunRow key={entry.id} entry={entry} index={index} />}
        />
      )}
    </section>
  );
}
