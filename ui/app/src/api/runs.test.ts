import { describe, expect, it } from "vitest";
import { filterRuns, kAnyRun, outcomesIn, type RunEntry, type RunFilter, sortRuns } from "./runs";

const entry = (id: string, over: Partial<RunEntry["run"]> = {}, live = false, registered = 0): RunEntry => ({
  id,
  run_file: `/root/${id}/run.json`,
  run_dir: `/root/${id}`,
  workspace_path: `${id}/run.json`,
  live,
  last_registered_ms: registered,
  run: { id, ...over },
});

const runs = [
  entry("a", {
    name: "Alpha try",
    outcome: "success",
    started_at: "2026-01-01T00:00:00Z",
    world: { source_dir: "/w/gridworld" },
  }),
  entry("b", { outcome: "failure", started_at: "2026-01-03T00:00:00Z", world: { source_dir: "/w/maze" } }),
  entry("c", { started_at: "2026-01-02T00:00:00Z", agents: [{ id: "k1", name: "Scout" }] }, true),
  entry("d", {}, false, Date.parse("2026-01-04T00:00:00Z")),
];
const ids = (list: RunEntry[]) => list.map((r) => r.id);

describe("run explorer", () => {
  const filters: [string, Partial<RunFilter>, string[]][] = [
    ["no filter keeps all", {}, ["a", "b", "c", "d"]],
    ["text matches the world's folder, case aside", { text: "GRID" }, ["a"]],
    ["every word must match, anywhere", { text: "alpha grid" }, ["a"]],
    ["a word that matches nothing empties the list", { text: "alpha maze" }, []],
    ["text matches an agent's name", { text: "scout" }, ["c"]],
    ["outcome is exact", { outcome: "success" }, ["a"]],
    ["a live run without an outcome counts as running", { outcome: "running" }, ["c"]],
    ["the empty outcome is an ended run that wrote none", { outcome: "" }, ["d"]],
    ["live only", { live: "live" }, ["c"]],
    ["ended only", { live: "ended" }, ["a", "b", "d"]],
    ["filters combine: a text match that is not live is out", { live: "live", text: "alpha" }, []],
    ["text matches the run file's path", { live: "ended", text: "/root/" }, ["a", "b", "d"]],
  ];
  it.each(filters)("%s", (_, filter, expected) => {
    expect(ids(filterRuns(runs, { ...kAnyRun, ...filter }))).toEqual(expected);
  });

  const orders: [Parameters<typeof sortRuns>[1], string[]][] = [
    // d has no start time: its registration time places it.
    ["recent", ["c", "d", "b", "a"]],
    ["oldest", ["a", "c", "b", "d"]],
    // No world sorts first; among equals the newest leads.
    ["world", ["d", "c", "a", "b"]],
    ["outcome", ["d", "b", "c", "a"]],
  ];
  it.each(orders)("sorts by %s", (order, expected) => {
    expect(ids(sortRuns(runs, order))).toEqual(expected);
    expect(ids(runs)).toEqual(["a", "b", "c", "d"]);
  });

  it("offers each outcome once, the missing one last", () => {
    expect(outcomesIn(runs)).toEqual(["failure", "running", "success", ""]);
  });
});
