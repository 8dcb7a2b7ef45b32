import { ChevronRight } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { Transcript, TranscriptBlock, TranscriptMessage } from "../api/runContent";
import { Markdown } from "../ui/Markdown";

const kPage = 100;

// The entry's time, and its tick only on a world's clock: without a world a tick counts nothing.
function when(message: TranscriptMessage, ticks: boolean): string {
  const time = message.timestamp_ms ? new Date(message.timestamp_ms).toISOString().slice(11, 23) : "";
  if (!ticks) return time;
  const tick = `${message.approx ? "~" : ""}tick ${Math.round(message.tick * 100) / 100}`;
  return time ? `${time} · ${tick}` : tick;
}

function inputText(input: unknown): string {
  if (input === null || input === undefined) return "";
  return typeof input === "string" ? input : JSON.stringify(input, null, 2);
}

function Block({ block, role }: { block: TranscriptBlock; role: string }) {
  switch (block.type) {
    case "text":
      // The assistant writes Markdown, shown as the Agents screen shows it (and as safely); what
      // anyone else wrote is shown as written.
      return (
        <div className={`text-sm ${role === "assistant" ? "" : "whitespace-pre-wrap"}`}>
          {role === "assistant" ? <Markdown text={block.text} /> : block.text}
        </div>
      );
    case "thinking":
      return (
        <details className="text-xs text-zinc-600 dark:text-zinc-400">
          <summary className="cursor-pointer">Reasoning</summary>
          <p className="whitespace-pre-wrap">{block.text}</p>
        </details>
      );
    case "tool_use": {
      const images = block.result?.images ?? [];
      return (
        <details
          className="rounded border border-zinc-200 text-sm dark:border-zinc-800"
          data-tool={block.id}
          open={images.length > 0}
        >
          <summary className="flex cursor-pointer items-center gap-2 px-2 py-1">
            <ChevronRight size={14} aria-hidden="true" />
            <span className="font-medium">{block.name || "tool"}</span>
            <span className="min-w-0 flex-1 truncate font-mono text-xs">{block.summary}</span>
            {block.result?.is_error && <span className="text-xs text-red-700 dark:text-red-300">error</span>}
          </summary>
          <div className="border-t border-zinc-200 p-2 dark:border-zinc-800">
            {block.input !== null && block.input !== undefined && (
              <pre className="max-h-64 overflow-auto font-mono text-xs whitespace-pre-wrap">
                {inputText(block.input)}
              </pre>
            )}
            {block.result?.content && (
              <pre className="mt-2 max-h-64 overflow-auto font-mono text-xs whitespace-pre-wrap">
                {block.result.content}
              </pre>
            )}
            {images.map((image) =>
              image.url ? (
                <img
                  key={`${image.line}:${image.index}`}
                  src={image.url}
                  data-transcript-image={image.sha256}
                  alt={`Image returned by ${block.name || "a tool"} (${image.media_type})`}
                  className="mt-2 max-h-80 max-w-full rounded border border-zinc-200 dark:border-zinc-800"
                />
              ) : null,
            )}
          </div>
        </details>
      );
    }
  }
}

function Entry({ message, ticks, first }: { message: TranscriptMessage; ticks: boolean; first: boolean }) {
  const tone =
    message.role === "user"
      ? "border-blue-300 dark:border-sky-800"
      : message.role === "assistant"
        ? "border-zinc-300 dark:border-zinc-700"
        : "border-amber-300 dark:border-amber-800";
  return (
    <li className={`border-l-2 py-1 pl-3 ${tone}`} data-entry={message.id} data-role={message.role}>
      <div className="flex gap-2 text-xs text-zinc-600 dark:text-zinc-400">
        {/* Painted with the entry's first block: the paint a reader waits for. */}
        <span
          className="font-medium text-zinc-800 dark:text-zinc-200"
          {...(first ? { elementtiming: "first-transcript-entry" } : {})}
        >
          {message.role}
        </span>
        <span>{when(message, ticks)}</span>
      </div>
      <div className="mt-1 flex flex-col gap-1.5">
        {message.blocks.map((block, i) => (
          <Block key={i} block={block} role={message.role} />
        ))}
        {message.blocks.length === 0 && <p className="text-xs text-zinc-600 dark:text-zinc-400">(empty)</p>}
      </div>
    </li>
  );
}

// An agent's timeline, shown a page at a time: entries of any height, more of them added as the
// reader nears the end, so a long transcript paints its start at once. `ticks`: whether the
// transcript runs on a world's clock.
export function TranscriptTimeline({ transcript, ticks = true }: { transcript: Transcript; ticks?: boolean }) {
  const [shown, setShown] = useState(kPage);
  const end = useRef<HTMLLIElement>(null);
  const total = transcript.messages.length;
  useEffect(() => setShown(kPage), [transcript]);
  useEffect(() => {
    const node = end.current;
    if (!node) return;
    const observer = new IntersectionObserver((seen) => {
      if (seen.some((entry) => entry.isIntersecting)) setShown((count) => Math.min(total, count + kPage));
    });
    observer.observe(node);
    return () => observer.disconnect();
  }, [total, shown]);
  return (
    <ol aria-label={`Timeline of ${transcript.agent}`} className="flex flex-col gap-3" data-entries={total}>
      {transcript.messages.slice(0, shown).map((message, index) => (
        <Entry key={`${index}:${message.id}`} message={message} ticks={ticks} first={index === 0} />
      ))}
      {shown < total && (
        <li ref={end} className="text-center text-xs text-zinc-600 dark:text-zinc-400">
          {total - shown} more entries…
        </li>
      )}
      {total === 0 && <li className="text-sm text-zinc-600 dark:text-zinc-400">This transcript has no entries.</li>}
    </ol>
  );
}
