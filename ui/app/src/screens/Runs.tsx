import { ArrowLeft, Monitor } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import { listConnections } from "../api/auth";
import { isRemote, type RemoteEntry, remoteQuery, remoteRefOf, remoteRuns, sameRemote } from "../api/remoteRuns";
import {
  filterRuns,
  kAnyRun,
  listRuns,
  type LiveFilter,
  outcomeOf,
  outcomesIn,
  type RunEntry,
  type RunFilter,
  type RunOrder,
  sortRuns,
  worldName,
} from "../api/runs";
import { type Loaded, useChanges, useKeyed, useLoaded } from "../ui/hooks";
import { AppLink, useQuery, withQuery } from "../ui/navigate";
import { Field } from "../ui/Field";
import { Empty, ErrorText, Header } from "../ui/parts";
import { VirtualList } from "../ui/VirtualList";
import { RemoteRunDetailView } from "./RemoteRunDetail";
import { RunDetailView } from "./RunDetail";
import { ReloadMachines, StopRun } from "./StopRun";

const kRowHeight = 40;
// On a narrow screen the start time goes, so the state and the stop button stay in view.
const kColumns =
  "grid grid-cols-[minmax(0,1fr)_5rem_3rem_4.75rem] sm:grid-cols-[minmax(8rem,2fr)_minmax(6rem,1fr)_minmax(9rem,1.2fr)_5rem_6rem] items-center gap-2 px-4";
const kField = "rounded border border-zinc-400 bg-white px-2 py-1 text-sm dark:border-zinc-600 dark:bg-zinc-900";

export const runLink = (runFile: string) => withQuery("/runs", { run: runFile });
const entryLink = (entry: RunEntry) =>
  isRemote(entry) ? withQuery("/runs", remoteQuery(entry.remote)) : runLink(entry.run_file);
const rowKey = (entry: RunEntry) => (isRemote(entry) ? JSON.stringify(remoteQuery(entry.remote)) : entry.run_file);

// Other machines report their runs in snapshots every few seconds; no change stream tells of them.
const kMachinesPollMs = 5000;

function started(entry: RunEntry): string {
  const when = entry.run.started_at ? new Date(entry.run.started_at) : null;
  if (when && !Number.isNaN(when.getTime())) return when.toLocaleString();
  return entry.last_registered_ms ? new Date(entry.last_registered_ms).toLocaleString() : "—";
}

function RunRow({ entry, index }: { entry: RunEntry; index: number }) {
  const name = entry.run.name || entry.id;
  return (
    <div
      role="row"
      aria-rowindex={index + 2}
      data-run={entry.id}
      data-live={entry.live ? "true" : "false"}
      data-machine={isRemote(entry) ? entry.remote.connection : undefined}
      className={`${kColumns} border-b border-zinc-100 text-sm dark:border-zinc-900`}
      style={{ height: kRowHeight }}
    >
      <div role="cell" className="min-w-0">
        {/* Element Timing marks the first row's text (bench/ui/runs_first_paint.mjs). */}
        <AppLink
          href={entryLink(entry)}
          className="block truncate font-medium text-blue-800 hover:underline dark:text-sky-300"
          {...(index === 0 ? { elementtiming: "first-run-row" } : {})}
        >
          {worldName(entry.run) || name}
        </AppLink>
        <div className="truncate text-xs text-zinc-600 dark:text-zinc-400">
          {isRemote(entry) && (
            <span className="mr-1 inline-flex items-center gap-0.5 rounded bg-indigo-100 px-1 text-indigo-900 dark:bg-indigo-950 dark:text-indigo-200">
              <Monitor size={10} aria-hidden="true" /> {entry.remote.label}
            </span>
          )}
          {/* Under a world its run's name; without one the name is above, and the id says more. */}
          {worldName(entry.run) ? name : entry.id}
        </div>
      </div>
      <div role="cell" className="truncate">
        {outcomeOf(entry) || "—"}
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
      <div role="cell">{entry.live && <StopRun entry={entry} />}</div>
    </div>
  );
}

function Filters({
  filter,
  setFilter,
  order,
  setOrder,
  outcomes,
}: {
  filter: RunFilter;
  setFilter: (filter: RunFilter) => void;
  order: RunOrder;
  setOrder: (order: RunOrder) => void;
  outcomes: string[];
}) {
  return (
    <div
      role="search"
      aria-label="Filter runs"
      className="flex flex-wrap items-end gap-2 border-b border-zinc-200 px-4 py-2 dark:border-zinc-800"
    >
      <Field label="Search" className="min-w-40 flex-1">
        {(id) => (
          <input
            id={id}
            type="search"
            value={filter.text}
            placeholder="world, name, id, agent…"
            onChange={(event) => setFilter({ ...filter, text: event.target.value })}
            className={kField}
          />
        )}
      </Field>
      <Field label="Outcome">
        {(id) => (
          <select
            id={id}
            value={filter.outcome === null ? "*" : filter.outcome === "" ? "-" : `=${filter.outcome}`}
            onChange={(event) => {
              const value = event.target.value;
              setFilter({ ...filter, outcome: value === "*" ? null : value === "-" ? "" : value.slice(1) });
            }}
            className={kField}
          >
            <option value="*">Any</option>
            {outcomes.map((outcome) =>
              outcome ? (
                <option key={outcome} value={`=${outcome}`}>
                  {outcome}
                </option>
              ) : (
                <option key="" value="-">
                  None
                </option>
              ),
            )}
          </select>
        )}
      </Field>
      <Field label="State">
        {(id) => (
          <select
            id={id}
            value={filter.live}
            onChange={(event) => setFilter({ ...filter, live: event.target.value as LiveFilter })}
            className={kField}
          >
            <option value="all">All</option>
            <option value="live">Live</option>
            <option value="ended">Ended</option>
          </select>
        )}
      </Field>
      <Field label="Sort">
        {(id) => (
          <select
            id={id}
            value={order}
            onChange={(event) => setOrder(event.target.value as RunOrder)}
            className={kField}
          >
            <option value="recent">Live, then newest</option>
            <option value="oldest">Oldest first</option>
            <option value="world">World</option>
            <option value="outcome">Outcome</option>
          </select>
        )}
      </Field>
    </div>
  );
}

interface View {
  filter: RunFilter;
  setFilter: (filter: RunFilter) => void;
  order: RunOrder;
  setOrder: (order: RunOrder) => void;
}

function Explorer({
  runs,
  machines,
  view: { filter, setFilter, order, setOrder },
}: {
  runs: Loaded<RunEntry[]>;
  machines: string | null;
  view: View;
}) {
  const all = useMemo(() => runs.data ?? [], [runs.data]);
  const sorted = useMemo(() => sortRuns(all, order), [all, order]);
  const shown = useMemo(() => filterRuns(sorted, filter), [sorted, filter]);
  const outcomes = useMemo(() => outcomesIn(all), [all]);
  return (
    <>
      <Header title="Runs" id="runs-title">
        <span className="text-sm text-zinc-600 dark:text-zinc-400" aria-live="polite" data-shown={shown.length}>
          {runs.data
            ? shown.length === all.length
              ? `${all.filter((r) => r.live).length} live of ${all.length}`
              : `${shown.length} of ${all.length} shown`
            : ""}
        </span>
      </Header>
      <div className="px-4">
        <ErrorText>{runs.error}</ErrorText>
        <ErrorText>{machines && `Other machines: ${machines}`}</ErrorText>
      </div>
      {runs.data && all.length === 0 ? (
        <Empty title="No runs yet">
          Runs appear here when a world starts under the app root or registers with the daemon.
        </Empty>
      ) : (
        <>
          <Filters filter={filter} setFilter={setFilter} order={order} setOrder={setOrder} outcomes={outcomes} />
          {runs.data && shown.length === 0 ? (
            <Empty title="No run matches">Change the search or the filters to see more runs.</Empty>
          ) : (
            <VirtualList
              label="Runs"
              items={shown}
              rowHeight={kRowHeight}
              header={
                <div
                  role="row"
                  aria-rowindex={1}
                  className={`${kColumns} border-b border-zinc-200 py-1.5 text-xs font-semibold uppercase text-zinc-600 dark:border-zinc-800 dark:text-zinc-400`}
                >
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
              render={(entry, index) => <RunRow key={rowKey(entry)} entry={entry} index={index} />}
            />
          )}
        </>
      )}
    </>
  );
}

export function Runs() {
  const local = useLoaded(listRuns);
  // The app's run watcher publishes "runs.changed" for runs registered straight with the daemon too.
  useChanges(["runs.changed"], local.reload);
  const connections = useLoaded(listConnections);
  const signedIn = connections.data?.configured ?? false;
  useEffect(() => {
    if (!signedIn) return;
    const timer = setInterval(connections.reload, kMachinesPollMs);
    return () => clearInterval(timer);
  }, [signedIn, connections.reload]);
  // The same rows keep the same list, so a look at the machines that finds nothing new sorts nothing again.
  const remoteText = useMemo(() => JSON.stringify(remoteRuns(connections.data)), [connections.data]);
  const remote = useMemo(() => JSON.parse(remoteText) as RemoteEntry[], [remoteText]);
  const runs: Loaded<RunEntry[]> = useMemo(
    () => ({ data: local.data && [...local.data, ...remote], error: local.error, reload: local.reload }),
    [local.data, local.error, local.reload, remote],
  );
  const query = useQuery();
  const selected = query.get("run");
  const found = remoteRefOf(query, connections.data);
  // One object per run named, so its detail is not read again at every look at the machines.
  const foundKey = found ? JSON.stringify(remoteQuery(found)) : "";
  const remoteRef = useKeyed(found, foundKey);
  // Kept while a run's detail is open, so the way back finds the list as it was.
  const [filter, setFilter] = useState<RunFilter>(kAnyRun);
  const [order, setOrder] = useState<RunOrder>("recent");
  const entry = useMemo(() => local.data?.find((run) => run.run_file === selected), [local.data, selected]);
  const remoteEntry = useMemo(
    () => (remoteRef ? remote.find((run): run is RemoteEntry => sameRemote(run.remote, remoteRef)) : undefined),
    [remote, remoteRef],
  );
  return (
    <ReloadMachines.Provider value={connections.reload}>
      <section aria-labelledby="runs-title" className="flex min-h-0 flex-1 flex-col">
        {selected || remoteRef ? (
          <>
            <Header title="Run" id="runs-title">
              <AppLink
                href="/runs"
                className="inline-flex items-center gap-1 text-sm text-blue-800 hover:underline dark:text-sky-300"
              >
                <ArrowLeft size={14} aria-hidden="true" /> All runs
              </AppLink>
            </Header>
            {remoteRef ? (
              <RemoteRunDetailView
                key={foundKey}
                remote={remoteRef}
                label={found?.label ?? remoteRef.label}
                entry={remoteEntry}
              />
            ) : (
              <RunDetailView key={selected} runFile={selected!} entry={entry} />
            )}
          </>
        ) : (
          <Explorer
            runs={runs}
            machines={signedIn ? connections.error : null}
            view={{ filter, setFilter, order, setOrder }}
          />
        )}
      </section>
    </ReloadMachines.Provider>
  );
}
