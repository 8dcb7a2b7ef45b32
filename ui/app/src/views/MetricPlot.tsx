import { useEffect, useState } from "react";
import { getJson } from "../api/http";

// Stand-in for the metric plot chunk until the runs screen's version lands: the same props, a
// summary of the series found in the file's first chunk.

export type MetricSource = { run: string; path: string } | { rootPath: string };

interface Chunk {
  content: string;
}

function chunkUrl(source: MetricSource): string {
  const params = new URLSearchParams();
  if ("rootPath" in source) {
    params.set("path", source.rootPath);
    return `/api/root-file?${params}`;
  }
  params.set("run", source.run);
  params.set("path", source.path);
  return `/api/file?${params}`;
}

export default function MetricPlot({ source }: { source: MetricSource }) {
  const [series, setSeries] = useState<string[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const url = chunkUrl(source);
  useEffect(() => {
    let live = true;
    getJson<Chunk>(url).then(
      (chunk) => {
        const names = new Set<string>();
        for (const line of chunk.content.split("\n").slice(1)) {
          try {
            const value: unknown = JSON.parse(line);
            if (value && typeof value === "object")
              for (const [key, member] of Object.entries(value)) if (typeof member === "number" && key !== "step" && key !== "tick") names.add(key);
          } catch {
            // a cut or foreign line
          }
        }
        if (live) setSeries([...names]);
      },
      (failure: unknown) => live && setError(failure instanceof Error ? failure.message : String(failure)),
    );
    return () => {
      live = false;
    };
  }, [url]);
  return (
    <div data-metric-plot-view="" className="rounded border border-zinc-200 p-2 text-sm dark:border-zinc-700">
      {error ? (
        <span role="alert" className="text-red-700 dark:text-red-300">
          {error}
        </span>
      ) : series === null ? (
        "Loading metrics…"
      ) : (
        `Series: ${series.join(", ") || "none"}`
      )}
    </div>
  );
}
