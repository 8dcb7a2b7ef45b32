import { getJson, postJson, segment } from "./http";

// Which run of which machine: a run registered there as active, or one its catalogue indexes.
export type RemoteRef = { connection: string; label: string } & ({ active_run_id: string } | { catalog_id: string });

export interface RunWorld {
  source_dir?: string;
  config?: string;
  url?: string;
  port?: number | null;
  pid?: number | null;
  record_dir?: string;
  command_file?: string;
  log_file?: string;
  started_at?: string;
  ended_at?: string;
}

export interface RunRecordingInfo {
  first_tick: number;
  total_ticks: number;
  tick_rate: number;
  duration_ms: number;
}

export interface RunRecording {
  path: string;
  events?: string | null;
  format?: string;
  status?: string;
  info?: RunRecordingInfo | null;
}

export interface RunMetrics {
  path: string;
  name?: string;
  format?: string;
}

export interface RunCheckpoint {
  path: string;
  format?: string;
  created_at?: string;
  tick?: number | null;
}

export interface RunAgent {
  id: string;
  status?: string;
  name?: string;
  backend?: string;
  model?: string;
  events?: string;
  transcripts?: string[];
}

export interface RunRecord {
  id?: string;
  name?: string;
  group?: string;
  outcome?: string;
  started_at?: string;
  ended_at?: string;
  world?: RunWorld | null;
  recordings?: RunRecording[];
  checkpoints?: RunCheckpoint[];
  metrics?: RunMetrics[];
  agents?: RunAgent[];
}

export interface RunEntry {
  id: string;
  run_file: string;
  run_dir: string;
  workspace_path: string | null;
  live: boolean;
  last_registered_ms: number;
  run: RunRecord;
  // Set on runs of another machine of the account (never by the app's run list).
  remote?: RemoteRef;
}

export const listRuns = () => getJson<RunEntry[]>("/api/runs");
export const stopRun = (id: string) => postJson<void>(`/api/runs/${segment(id)}/stop`);

// The world a run belongs to, as a person would name it: the last folder of its source.
export function worldName(run: RunRecord): string {
  const source = run.world?.source_dir || run.world?.config || "";
  const parts = source.split("/").filter(Boolean);
  return parts[parts.length - 1] ?? "";
}

// What the outcome column and filter show: the record's outcome, "running" for a live run
// without one, "" for an ended run that never wrote one.
export function outcomeOf(entry: RunEntry): string {
  return entry.run.outcome || (entry.live ? "running" : "");
}

export type RunOrder = "recent" | "oldest" | "world" | "outcome";
export type LiveFilter = "all" | "live" | "ended";

export interface RunFilter {
  text: string;
  outcome: string | null; // null: any; "": runs without an outcome
  live: LiveFilter;
}

export const kAnyRun: RunFilter = { text: "", outcome: null, live: "all" };

const startedMs = (entry: RunEntry) => Date.parse(entry.run.started_at ?? "") || entry.last_registered_ms || 0;

// Live runs first, then the most recently started or registered ("recent"); the other orders
// are plain sorts on one column, ties broken by the newest first and then the id.
export function sortRuns(runs: RunEntry[], order: RunOrder = "recent"): RunEntry[] {
  const recent = (a: RunEntry, b: RunEntry) => startedMs(b) - startedMs(a) || a.id.localeCompare(b.id);
  const compare: Record<RunOrder, (a: RunEntry, b: RunEntry) => number> = {
    recent: (a, b) => Number(b.live) - Number(a.live) || recent(a, b),
    oldest: (a, b) => startedMs(a) - startedMs(b) || a.id.localeCompare(b.id),
    world: (a, b) => worldName(a.run).localeCompare(worldName(b.run)) || recent(a, b),
    outcome: (a, b) => outcomeOf(a).localeCompare(outcomeOf(b)) || recent(a, b),
  };
  return [...runs].sort(compare[order]);
}

// The words a text filter looks in: ids, names, group, world, outcome, agents and machine.
function haystack(entry: RunEntry): string {
  const run = entry.run;
  const agents = (run.agents ?? []).map((agent) => `${agent.id} ${agent.name ?? ""}`).join(" ");
  const machine = entry.remote?.label;
  return [
    entry.id,
    run.name,
    run.group,
    worldName(run),
    run.world?.source_dir,
    outcomeOf(entry),
    agents,
    entry.run_file,
    machine,
  ]
    .filter(Boolean)
    .join("\n")
    .toLowerCase();
}

// The runs that match every part of `filter`; each word of the text must appear somewhere.
export function filterRuns(runs: RunEntry[], filter: RunFilter): RunEntry[] {
  const words = filter.text.toLowerCase().split(/\s+/).filter(Boolean);
  return runs.filter((entry) => {
    if (filter.live === "live" && !entry.live) return false;
    if (filter.live === "ended" && entry.live) return false;
    if (filter.outcome !== null && outcomeOf(entry) !== filter.outcome) return false;
    if (words.length === 0) return true;
    const text = haystack(entry);
    return words.every((word) => text.includes(word));
  });
}

// The outcomes present, for the filter's choices, in alphabetical order ("" last).
export function outcomesIn(runs: RunEntry[]): string[] {
  const seen = new Set(runs.map(outcomeOf));
  return [...seen].sort((a, b) => (a === "" ? 1 : b === "" ? -1 : a.localeCompare(b)));
}
