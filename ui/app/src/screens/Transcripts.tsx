import { FileText } from "lucide-react";
import { useCallback, useMemo, useState } from "react";
import { getAgentSession, getTranscript } from "../api/runFiles";
import { listRuns, type RunEntry, type RunRecord, sortRuns, worldName } from "../api/runs";
import { type Loaded, useChanges, useLoaded } from "../ui/hooks";
import { navigate, useQuery, withQuery } from "../ui/navigate";
import { Field } from "../ui/Field";
import { Button, Empty, ErrorText, Header } from "../ui/parts";
import { TranscriptTimeline } from "./TranscriptTimeline";

const kField = "rounded border border-zinc-400 bg-white px-2 py-1 text-sm dark:border-zinc-600 dark:bg-zinc-900";

// Which transcript the page shows: an agent of a run, or a .jsonl file under the app root.
export const transcriptLink = (run: string, agent: string) => withQuery("/transcripts", { run, agent });
export const agentSessionLink = (path: string) => withQuery("/transcripts", { path });

// A run's transcripts are placed on its world's clock; a session without a world (a transcript
// opened by its path, a run of `zorvane claude`) has no ticks worth showing.
const onWorldClock = (run: RunRecord | undefined) =>
  Boolean(run && (run.world || (run.recordings ?? []).some((recording) => recording.info)));

function Picker({ runs, run, agent, path }: { runs: Loaded<RunEntry[]>; run: string; agent: string; path: string }) {
  const withAgents = useMemo(
    () => sortRuns(runs.data ?? []).filter((entry) => (entry.run.agents ?? []).some((a) => a.transcripts?.length)),
    [runs.data],
  );
  const [chosenRun, setChosenRun] = useState(run);
  const [file, setFile] = useState(path);
  const agents = (withAgents.find((entry) => entry.run_file === chosenRun)?.run.agents ?? []).filter(
    (a) => a.transcripts?.length,
  );
  return (
    <div className="flex flex-wrap items-end gap-x-6 gap-y-2 border-b border-zinc-200 px-4 py-2 dark:border-zinc-800">
      <div className="flex flex-wrap items-end gap-2">
        <Field label="Run">
          {(id) => (
            <select
              id={id}
              value={chosenRun}
              onChange={(event) => setChosenRun(event.target.value)}
              className={`${kField} max-w-64`}
            >
              <option value="">Choose a run…</option>
              {withAgents.map((entry) => (
                <option key={entry.run_file} value={entry.run_file}>
                  {[worldName(entry.run), entry.run.name || entry.id].filter(Boolean).join(" · ")}
                </option>
              ))}
            </select>
          )}
        </Field>
        <Field label="Agent">
          {(id) => (
            <select
              id={id}
              value={chosenRun === run ? agent : ""}
              disabled={!chosenRun}
              onChange={(event) => event.target.value && navigate(transcriptLink(chosenRun, event.target.value))}
              className={`${kField} max-w-48`}
            >
              <option value="">Choose an agent…</option>
              {agents.map((a) => (
                <option key={a.id} value={a.id}>
                  {a.name || a.id}
                </option>
              ))}
            </select>
          )}
        </Field>
      </div>
      <form
        className="flex flex-wrap items-end gap-2"
        onSubmit={(event) => {
          event.preventDefault();
          if (file.trim()) navigate(agentSessionLink(file.trim()));
        }}
      >
        <Field label="Transcript file under the root">
          {(id) => (
            <input
              id={id}
              value={file}
              onChange={(event) => setFile(event.target.value)}
              placeholder="agents/a1/sessions/session.jsonl"
              className={`${kField} w-72 font-mono`}
            />
          )}
        </Field>
        <Button type="submit" disabled={!file.trim()}>
          <FileText size={14} aria-hidden="true" /> Open
        </Button>
      </form>
      <ErrorText>{runs.error}</ErrorText>
    </div>
  );
}

function Opened({ run, agent, path, ticks }: { run: string; agent: string; path: string; ticks: boolean }) {
  const load = useCallback(
    () => (path ? getAgentSession(path) : run && agent ? getTranscript(run, agent) : Promise.resolve(null)),
    [run, agent, path],
  );
  const transcript = useLoaded(load);
  if (!run && !path) {
    return (
      <Empty title="No transcript open">
        Pick an agent of a run, or name a .jsonl transcript under the app root (Claude, Codex or Kimi).
      </Empty>
    );
  }
  return (
    <>
      <ErrorText>{transcript.error}</ErrorText>
      {!transcript.data && !transcript.error && (
        <p className="text-sm text-zinc-600 dark:text-zinc-400">Reading the transcript…</p>
      )}
      {transcript.data && (
        <>
          <h2 className="mb-2 text-sm font-medium" data-transcript-agent={transcript.data.agent}>
            {transcript.data.agent}{" "}
            <span className="font-normal text-zinc-600 dark:text-zinc-400">
              · {transcript.data.messages.length} {transcript.data.messages.length === 1 ? "entry" : "entries"} ·{" "}
              {path || run}
            </span>
          </h2>
          <TranscriptTimeline transcript={transcript.data} ticks={ticks} />
        </>
      )}
    </>
  );
}

export function Transcripts() {
  const query = useQuery();
  const run = query.get("run") ?? "";
  const agent = query.get("agent") ?? "";
  const path = query.get("path") ?? "";
  const key = `${run}\n${agent}\n${path}`;
  const runs = useLoaded(listRuns);
  useChanges(["runs.changed"], runs.reload);
  const ticks = !path && onWorldClock(runs.data?.find((entry) => entry.run_file === run)?.run);
  return (
    <section aria-labelledby="transcripts-title" className="flex min-h-0 flex-1 flex-col">
      <Header title="Transcripts" id="transcripts-title" />
      <Picker key={key} runs={runs} run={run} agent={agent} path={path} />
      <div className="min-h-0 flex-1 overflow-auto px-4 py-3" tabIndex={0} aria-label="Transcript" role="region">
        <Opened key={key} run={run} agent={agent} path={path} ticks={ticks} />
      </div>
    </section>
  );
}
