import { getJson, postJson, segment } from "./http";

export interface RunRecord {
  id?: string;
  name?: string;
  group?: string;
  outcome?: string;
  started_at?: string;
  ended_at?: string;
  world?: { source_dir?: string; config?: string; url?: string } | null;
}

export interface RunEntry {
  id: string;
  run_file: string;
  run_dir: string;
  workspace_path: string | null;
  live: boolean;
  last_registered_ms: number;
  run: RunRecord;
}

export const listRuns = () => getJson<RunEntry[]>("/api/runs");
export const stopRun = (id: string) => postJson<void>(`/api/runs/${segment(id)}/stop`);

// The world a run belongs to, as a person would name it: the last folder of its source.
export function worldName(run: RunRecord): string {
  const source = run.world?.source_dir || run.world?.config || "";
  const parts = source.split("/").filter(Boolean);
  return parts[parts.length - 1] ?? "";
}

// Live runs first, then the most recently started or registered.
export function sortRuns(runs: RunEntry[]): RunEntry[] {
  const started = (entry: RunEntry) => Date.parse(entry.run.started_at ?? "") || entry.last_registered_ms || 0;
  return [...runs].sort((a, b) => Number(b.live) - Number(a.live) || started(b) - started(a) || a.id.localeCompare(b.id));
}
