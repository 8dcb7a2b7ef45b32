// How a metrics log becomes plots: after the header line ({"type":"zorvane.metrics",...}) each
// line holding a JSON object is one record. Its numeric members are series against `step` when
// the log has one, else `tick`, else the line number; objects {"type":"image","path":...}
// anywhere in a record make the image timeline, placed on the same axis.

import { artifactImageUrl, type FileSource, type Resource, rootImageUrl } from "../api/runFiles";
import type { ImageSource } from "../ui/RunImage";

export type MetricAxis = "step" | "tick" | "line";

export interface MetricSeries {
  name: string;
  points: [number, number][];
}

export interface MetricImage {
  x: number;
  path: string;
  label: string; // the member the image sits under ("" at the top)
}

export interface MetricData {
  axis: MetricAxis;
  series: MetricSeries[];
  images: MetricImage[];
  skipped: number; // lines that are not objects, or lack the axis member
}

type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
type Record = { [key: string]: Json };

const isRecord = (value: unknown): value is Record =>
  typeof value === "object" && value !== null && !Array.isArray(value);
const isNumber = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

export function isMetricsHeader(value: unknown): boolean {
  return isRecord(value) && value.type === "zorvane.metrics";
}

function collectImages(value: Json, label: string, x: number, out: MetricImage[]): void {
  if (Array.isArray(value)) {
    for (const item of value) collectImages(item, label, x, out);
  } else if (isRecord(value)) {
    if (value.type === "image" && typeof value.path === "string") {
      out.push({ x, path: value.path, label });
      return;
    }
    for (const [key, member] of Object.entries(value)) collectImages(member, label ? `${label}.${key}` : key, x, out);
  }
}

// Turns the lines of a log (the first is line `firstLine`) into records: parsed objects with
// their line numbers. A header is recognised only on line 1.
export function parseRecords(lines: string[], firstLine = 1): { records: [number, Record][]; skipped: number } {
  const records: [number, Record][] = [];
  let skipped = 0;
  lines.forEach((text, i) => {
    const line = firstLine + i;
    if (!text.trim()) return;
    let value: unknown;
    try {
      value = JSON.parse(text);
    } catch {
      skipped++;
      return;
    }
    if (line === 1 && isMetricsHeader(value)) return;
    if (isRecord(value)) records.push([line, value]);
    else skipped++;
  });
  return { records, skipped };
}

export function metricData(records: [number, Record][], skippedBefore = 0): MetricData {
  const axis: MetricAxis = records.some(([, r]) => isNumber(r.step))
    ? "step"
    : records.some(([, r]) => isNumber(r.tick))
      ? "tick"
      : "line";
  const series = new Map<string, [number, number][]>();
  const images: MetricImage[] = [];
  let skipped = skippedBefore;
  for (const [line, record] of records) {
    const x = axis === "line" ? line : record[axis];
    if (!isNumber(x)) {
      skipped++;
      continue;
    }
    if (record.type === "image" && typeof record.path === "string") {
      images.push({ x, path: record.path, label: "" });
      continue;
    }
    for (const [key, value] of Object.entries(record)) {
      if (key === axis) continue;
      if (isNumber(value)) {
        let points = series.get(key);
        if (!points) series.set(key, (points = []));
        points.push([x, value]);
      } else {
        collectImages(value, key, x, images);
      }
    }
  }
  for (const points of series.values()) points.sort((a, b) => a[0] - b[0]);
  images.sort((a, b) => a.x - b.x);
  return { axis, series: [...series].map(([name, points]) => ({ name, points })), images, skipped };
}

export function parseMetrics(text: string): MetricData {
  const { records, skipped } = parseRecords(text.split("\n"));
  return metricData(records, skipped);
}

// The run.json files that may hold a workspace file's run, nearest first: a file is its run's
// when the nearest folder above it holding a run.json is the run's folder, as the server counts
// a run's files.
export function runManifestsAbove(path: string): string[] {
  const folders = path.split("/").slice(0, -1);
  const manifests: string[] = [];
  for (let depth = folders.length; depth >= 0; depth--)
    manifests.push([...folders.slice(0, depth), "run.json"].join("/"));
  return manifests;
}

// An imported log (…/artifacts/{id}/metrics.jsonl under a report's folder) names its images
// relative to the report's folder; this is that folder's path, or null.
function importingFolder(rootPath: string): string[] | null {
  const folder = rootPath.split("/").slice(0, -1);
  const artifacts = folder.lastIndexOf("artifacts");
  return artifacts >= 0 && artifacts === folder.length - 2 ? folder.slice(0, artifacts) : null;
}

// A metrics log opened from the workspace, given what the resolver said of the run.json files
// above it: a run's log names its images relative to the run's folder, so they are read through
// the run as the Runs screen reads them; an imported log and one in no run are read as they are.
export function workspaceMetricsSource(
  path: string,
  manifests: readonly Pick<Resource, "path" | "kind" | "run_file">[],
): FileSource {
  if (importingFolder(path)) return { rootPath: path };
  for (const candidate of runManifestsAbove(path)) {
    const found = manifests.find((resource) => resource.path === candidate);
    if (!found) continue;
    return found.kind === "run" && found.run_file ? { rootPath: path, run: found.run_file } : { rootPath: path };
  }
  return { rootPath: path };
}

// Where an image a metrics line names is read from: a run's images are relative to its folder,
// through the run (also for a log under the root known to be a run's); an imported log names
// them relative to the report's folder, any other log under the root relative to its own folder.
// Another machine's run has no address: its images are read through that machine's commands.
export function metricImageUrl(source: FileSource, path: string): ImageSource {
  if ("remote" in source) return { remote: source.remote, path };
  if (!("rootPath" in source)) return artifactImageUrl(source.run, path);
  if (source.run) return artifactImageUrl(source.run, path);
  const base = importingFolder(source.rootPath) ?? source.rootPath.split("/").slice(0, -1);
  const parts: string[] = [];
  for (const part of [...base, ...path.split("/")]) {
    if (part === "" || part === ".") continue;
    if (part === "..") parts.pop();
    else parts.push(part);
  }
  return rootImageUrl(parts.join("/"));
}
