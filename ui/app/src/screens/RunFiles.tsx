import { lazy, Suspense, useCallback, useEffect, useState } from "react";
import { type FileSource, readWholeLines, sourceKey } from "../api/runFiles";
import { useKeyed } from "../ui/hooks";
import { Button, ErrorText } from "../ui/parts";

// ECharts comes with the first plot shown, not with the page.
const MetricPlot = lazy(() => import("../views/MetricPlot"));

export function Plot({ source }: { source: FileSource }) {
  return (
    <Suspense fallback={<p className="text-sm text-zinc-600 dark:text-zinc-400">Loading the plot…</p>}>
      <MetricPlot source={source} />
    </Suspense>
  );
}

const kViewChunk = 256 << 10;

// A text file shown as plain text, a chunk at a time: the first on opening, the next on request.
export function TextFile({ source: given, label }: { source: FileSource; label: string }) {
  // Read again only when another file is named.
  const source = useKeyed(given, sourceKey(given));
  const [text, setText] = useState("");
  const [next, setNext] = useState<number | null>(0);
  const [size, setSize] = useState(0);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const more = useCallback(
    async (offset: number) => {
      setBusy(true);
      try {
        const chunk = await readWholeLines(source, offset, kViewChunk);
        setText((before) => (offset === 0 ? chunk.text : before + chunk.text));
        setSize(chunk.size);
        setNext(chunk.eof || !chunk.text ? null : chunk.next);
        setError(null);
      } catch (failure) {
        setError(failure instanceof Error ? failure.message : String(failure));
      } finally {
        setBusy(false);
      }
    },
    [source],
  );
  useEffect(() => {
    void more(0);
  }, [more]);
  return (
    <div className="min-w-0" data-text-file={label}>
      <ErrorText>{error}</ErrorText>
      {/* A file that could not be read shows only why. */}
      {(text || !error) && (
        <pre
          tabIndex={0}
          aria-label={`Content of ${label}`}
          className="max-h-96 overflow-auto rounded bg-zinc-50 p-2 font-mono text-xs whitespace-pre-wrap dark:bg-zinc-900"
        >
          {text || (busy ? "Reading…" : "(empty)")}
        </pre>
      )}
      {next !== null && (
        <div className="mt-1 flex items-center gap-2 text-xs text-zinc-600 dark:text-zinc-400">
          <Button disabled={busy} onClick={() => void more(next)}>
            Read more
          </Button>
          <span>
            {next.toLocaleString()}
            {size >= 0 ? ` of ${size.toLocaleString()}` : ""} bytes shown
          </span>
        </div>
      )}
    </div>
  );
}
