import { describe, expect, it } from "vitest";
import {
  metricData,
  metricImageUrl,
  parseMetrics,
  parseRecords,
  runManifestsAbove,
  workspaceMetricsSource,
} from "./metricSeries";

const header = '{"type":"zorvane.metrics","schema_version":1}';
const log = (...lines: unknown[]) =>
  [header, ...lines.map((l) => (typeof l === "string" ? l : JSON.stringify(l)))].join("\n");

describe("metric series", () => {
  // Each case: the log's lines after the header, the axis chosen, the series as name -> points.
  const cases: {
    name: string;
    lines: unknown[];
    axis: string;
    series: Record<string, [number, number][]>;
    skipped?: number;
  }[] = [
    {
      name: "step wins over tick, and tick is then a series of its own",
      lines: [
        { step: 2, tick: 20, loss: 0.5 },
        { step: 1, tick: 10, loss: 0.9 },
      ],
      axis: "step",
      series: {
        tick: [
          [1, 10],
          [2, 20],
        ],
        loss: [
          [1, 0.9],
          [2, 0.5],
        ],
      },
    },
    {
      name: "tick when no line has a numeric step",
      lines: [
        { step: "3", tick: 5, reward: 1 },
        { tick: 6, reward: 2 },
      ],
      axis: "tick",
      series: {
        reward: [
          [5, 1],
          [6, 2],
        ],
      },
    },
    {
      name: "the line number (header and blank lines counted) when neither is there",
      lines: [{ reward: 1 }, "", { reward: 3, note: "x" }],
      axis: "line",
      series: {
        reward: [
          [2, 1],
          [4, 3],
        ],
      },
    },
    {
      name: "only finite numbers at the top are series: booleans, strings, null and nested numbers are not",
      lines: [{ step: 0, ok: true, name: "a", gone: null, nested: { value: 4 }, list: [1, 2], value: -1.5e3 }],
      axis: "step",
      series: { value: [[0, -1500]] },
    },
    {
      name: "a line without the log's axis is left out and counted, as are broken lines, arrays and scalars",
      lines: [{ step: 1, loss: 1 }, { loss: 7 }, "{not json", "[1,2]", "42", { step: 2, loss: 2 }],
      axis: "step",
      series: {
        loss: [
          [1, 1],
          [2, 2],
        ],
      },
      skipped: 4,
    },
    {
      name: "a member missing from some lines is a shorter series",
      lines: [
        { step: 1, a: 1 },
        { step: 2, a: 2, b: 20 },
        { step: 3, b: 30 },
      ],
      axis: "step",
      series: {
        a: [
          [1, 1],
          [2, 2],
        ],
        b: [
          [2, 20],
          [3, 30],
        ],
      },
    },
  ];
  it.each(cases)("$name", ({ lines, axis, series, skipped }) => {
    const data = parseMetrics(log(...lines));
    expect(data.axis).toBe(axis);
    expect(Object.fromEntries(data.series.map((s) => [s.name, s.points]))).toEqual(series);
    expect(data.skipped).toBe(skipped ?? 0);
  });

  it("reads a log without a header from its first line, and a header-like line later as a record", () => {
    const data = parseMetrics([JSON.stringify({ reward: 1 }), header, JSON.stringify({ reward: 2 })].join("\n"));
    expect(data.axis).toBe("line");
    expect(data.series).toEqual([
      {
        name: "reward",
        points: [
          [1, 1],
          [3, 2],
        ],
      },
      { name: "schema_version", points: [[2, 1]] },
    ]);
  });

  it("numbers lines from where a later batch starts", () => {
    const first = parseRecords([header, '{"v":1}'], 1);
    const second = parseRecords(['{"v":2}', '{"v":3}'], 3);
    const data = metricData([...first.records, ...second.records]);
    expect(data.series[0]!.points).toEqual([
      [2, 1],
      [3, 2],
      [4, 3],
    ]);
  });

  it("finds image objects at any depth, on the record's axis, labelled by where they sit", () => {
    const data = parseMetrics(
      log(
        { step: 5, frame: { type: "image", path: "frames/5.png" } },
        {
          step: 1,
          views: [
            { type: "image", path: "a.png" },
            { type: "image", path: "b.png", caption: "left" },
          ],
        },
        { step: 3, type: "image", path: "top.png" },
        { step: 4, other: { type: "image", path: 7 }, wrong: { type: "picture", path: "no.png" } },
      ),
    );
    expect(data.images).toEqual([
      { x: 1, path: "a.png", label: "views" },
      { x: 1, path: "b.png", label: "views" },
      { x: 3, path: "top.png", label: "" },
      { x: 5, path: "frames/5.png", label: "frame" },
    ]);
    expect(data.series).toEqual([]);
  });
});

describe("metric image addresses", () => {
  const cases: [string, Parameters<typeof metricImageUrl>[0], string, string][] = [
    [
      "a run's image, relative to its folder",
      { run: "/r/run 1/run.json", path: "logs/metrics.jsonl" },
      "frames/a.png",
      "/api/artifact-image?run=%2Fr%2Frun%201%2Frun.json&path=frames%2Fa.png",
    ],
    [
      "an imported log's image, relative to the report's folder",
      { rootPath: "reports/q3/artifacts/run-1-ab12cd34/metrics.jsonl" },
      "artifacts/run-1-ab12cd34/images/f00.png",
      "/api/fs/raw?path=reports%2Fq3%2Fartifacts%2Frun-1-ab12cd34%2Fimages%2Ff00.png",
    ],
    [
      "another log under the root, relative to its own folder",
      { rootPath: "data/logs/metrics.jsonl" },
      "./img/x.png",
      "/api/fs/raw?path=data%2Flogs%2Fimg%2Fx.png",
    ],
    [
      "an artifacts folder that is not the import's layout is an ordinary folder",
      { rootPath: "artifacts/metrics.jsonl" },
      "x.png",
      "/api/fs/raw?path=artifacts%2Fx.png",
    ],
    ['".." climbs, but never above the root', { rootPath: "a/m.jsonl" }, "../../../b.png", "/api/fs/raw?path=b.png"],
    [
      "a log under the root in a run's folder, relative to the run's folder as the Runs screen reads it",
      { rootPath: "runs/r2/logs/metrics.jsonl", run: "/root/runs/r2/run.json" },
      "frames/f1.png",
      "/api/artifact-image?run=%2Froot%2Fruns%2Fr2%2Frun.json&path=frames%2Ff1.png",
    ],
  ];
  it.each(cases)("%s", (_, source, path, url) => {
    expect(metricImageUrl(source, path)).toBe(url);
  });
});

describe("a workspace metrics log's run", () => {
  it("looks for run.json in every folder above the log, nearest first", () => {
    expect(runManifestsAbove("runs/r2/logs/metrics.jsonl")).toEqual([
      "runs/r2/logs/run.json",
      "runs/r2/run.json",
      "runs/run.json",
      "run.json",
    ]);
    expect(runManifestsAbove("metrics.jsonl")).toEqual(["run.json"]);
  });

  const run = (path: string) => ({ path, kind: "run", run_file: `/root/${path}` });
  // Each case: the log, what the resolver found of the run.json files above it, the run it reads images through.
  const cases: [string, string, { path: string; kind: string; run_file?: string }[], string | undefined][] = [
    [
      "a log in a subfolder of a run takes the run's folder",
      "runs/r2/logs/metrics.jsonl",
      [run("runs/r2/run.json")],
      "/root/runs/r2/run.json",
    ],
    [
      "the nearest run wins over one further up",
      "runs/r2/nested/logs/m.jsonl",
      [run("runs/r2/run.json"), run("runs/r2/nested/run.json")],
      "/root/runs/r2/nested/run.json",
    ],
    [
      "a run.json that is no run still ends the search",
      "a/b/m.jsonl",
      [{ path: "a/b/run.json", kind: "json" }, run("a/run.json")],
      undefined,
    ],
    ["a log in no run keeps its own folder", "data/m.jsonl", [], undefined],
    [
      "an imported log keeps its report's folder, even inside a run",
      "runs/r2/reports/q/artifacts/x-1/metrics.jsonl",
      [run("runs/r2/run.json")],
      undefined,
    ],
  ];
  it.each(cases)("%s", (_, path, found, runFile) => {
    expect(workspaceMetricsSource(path, found)).toEqual(
      runFile ? { rootPath: path, run: runFile } : { rootPath: path },
    );
  });
});
