import { LineChart } from "echarts/charts";
import { DataZoomComponent, GridComponent, LegendComponent, TooltipComponent } from "echarts/components";
import * as echarts from "echarts/core";
import { CanvasRenderer } from "echarts/renderers";
import { useEffect, useId, useRef, useState } from "react";
import { type FileSource, readLines, sourceKey } from "../api/runFiles";
import { useKeyed } from "../ui/hooks";
import { ErrorText } from "../ui/parts";
import { RunImage } from "../ui/RunImage";
import { type MetricData, metricData, metricImageUrl, parseRecords } from "./metricSeries";

echarts.use([LineChart, GridComponent, LegendComponent, TooltipComponent, DataZoomComponent, CanvasRenderer]);

// A run's metrics file (relative to its folder), or one under the app root (a report's import).
export type MetricSource = FileSource;

const kAxisNames = { step: "step", tick: "tick", line: "line" } as const;

function Chart({ data }: { data: MetricData }) {
  const element = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const node = element.current;
    if (!node) return;
    const dark = window.matchMedia?.("(prefers-color-scheme: dark)").matches;
    const chart = echarts.init(node, dark ? "dark" : undefined, { renderer: "canvas" });
    chart.setOption({
      backgroundColor: "transparent",
      animation: false,
      // Drawn on the canvas: the page's policy refuses the inline styles of an HTML tooltip.
      tooltip: { trigger: "axis", renderMode: "richText" },
      legend: { type: "scroll", top: 0 },
      grid: { left: 56, right: 24, top: 36, bottom: 56 },
      xAxis: { type: "value", name: kAxisNames[data.axis], nameLocation: "middle", nameGap: 28, scale: true },
      yAxis: { type: "value", scale: true },
      dataZoom: [{ type: "inside" }, { type: "slider", height: 16, bottom: 8 }],
      series: data.series.map((series) => ({
        name: series.name,
        type: "line",
        showSymbol: series.points.length < 50,
        sampling: "lttb",
        data: series.points,
      })),
    });
    const observer = new ResizeObserver(() => chart.resize());
    observer.observe(node);
    return () => {
      observer.disconnect();
      chart.dispose();
    };
  }, [data]);
  const names = data.series.map((series) => series.name).join(", ");
  return (
    <div role="img" aria-label={`Plot of ${names} against ${kAxisNames[data.axis]}`} className="h-72 w-full">
      <div ref={element} className="h-full w-full" data-metric-chart={data.series.length} />
    </div>
  );
}

function ImageTimeline({ data, source }: { data: MetricData; source: MetricSource }) {
  const [index, setIndex] = useState(0);
  const image = data.images[Math.min(index, data.images.length - 1)]!;
  const axis = kAxisNames[data.axis];
  const id = useId();
  return (
    <figure className="mt-3" data-metric-images={data.images.length}>
      <div className="flex items-center gap-2 text-sm">
        <label htmlFor={id} className="shrink-0">
          Image {Math.min(index, data.images.length - 1) + 1} of {data.images.length}
        </label>
        <input
          id={id}
          type="range"
          min={0}
          max={data.images.length - 1}
          value={Math.min(index, data.images.length - 1)}
          onChange={(event) => setIndex(Number(event.target.value))}
          className="min-w-0 flex-1"
        />
      </div>
      <RunImage
        src={metricImageUrl(source, image.path)}
        alt={`${image.label || "image"} at ${axis} ${image.x}`}
        className="mt-2 max-h-80 max-w-full rounded border border-zinc-200 dark:border-zinc-800"
      />
      <figcaption className="mt-1 text-xs text-zinc-600 dark:text-zinc-400">
        {axis} {image.x}
        {image.label ? ` · ${image.label}` : ""} · <span className="font-mono">{image.path}</span>
      </figcaption>
    </figure>
  );
}

// A metrics log drawn as line plots, with its images on a timeline; loaded with the page only
// when a plot is shown (ECharts is large).
export default function MetricPlot({ source: given }: { source: MetricSource }) {
  // The key names the source; a new object for the same file reads nothing again.
  const source = useKeyed(given, sourceKey(given));
  const [data, setData] = useState<MetricData | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [partial, setPartial] = useState(false);
  useEffect(() => {
    const abort = new AbortController();
    const records: ReturnType<typeof parseRecords>["records"] = [];
    let skipped = 0;
    setData(null);
    setError(null);
    readLines(
      source,
      (lines, first) => {
        const batch = parseRecords(lines, first);
        for (const record of batch.records) records.push(record);
        skipped += batch.skipped;
      },
      { signal: abort.signal },
    ).then(
      (whole) => {
        if (abort.signal.aborted) return;
        setPartial(!whole);
        setData(metricData(records, skipped));
      },
      (failure: unknown) =>
        !abort.signal.aborted && setError(failure instanceof Error ? failure.message : String(failure)),
    );
    return () => abort.abort();
  }, [source]);

  if (error) return <ErrorText>{error}</ErrorText>;
  if (!data) return <p className="text-sm text-zinc-600 dark:text-zinc-400">Reading metrics…</p>;
  return (
    <div className="min-w-0" data-metric-plot="ready" data-axis={data.axis}>
      {data.series.length > 0 ? (
        <Chart data={data} />
      ) : (
        <p className="text-sm text-zinc-600 dark:text-zinc-400">No numeric values to plot.</p>
      )}
      {(data.skipped > 0 || partial) && (
        <p className="text-xs text-zinc-600 dark:text-zinc-400">
          {data.skipped > 0 ? `${data.skipped} line${data.skipped === 1 ? "" : "s"} not plotted. ` : ""}
          {partial ? "Only the start of a very large log is shown." : ""}
        </p>
      )}
      {data.images.length > 0 && <ImageTimeline data={data} source={source} />}
    </div>
  );
}
