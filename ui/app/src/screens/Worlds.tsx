import { Box, ExternalLink, Globe, Play, X } from "lucide-react";
import { lazy, type ReactNode, Suspense, useId, useMemo, useState } from "react";
import { listRuns, type RunEntry, worldName } from "../api/runs";
import {
  closeSession,
  hasPage,
  hasPlayer,
  listSessions,
  openRecording,
  openReplay,
  openWorld,
  playerUrl,
  runRecordings,
  type SessionInfo,
  sessionHostUrl,
  sessionState,
  sessionTitle,
} from "../api/sessions";
import { ConfirmButton } from "../ui/ConfirmButton";
import { useAction, useChanges, useLoaded } from "../ui/hooks";
import { Button, Empty, ErrorText, Header } from "../ui/parts";

const ThreeSceneView = lazy(() => import("../views/ThreeSceneView"));

const kInput =
  "min-w-0 flex-1 rounded border border-zinc-300 bg-white px-2 py-1 text-sm dark:border-zinc-700 dark:bg-zinc-900";
const kLink =
  "inline-flex items-center gap-1 rounded border border-zinc-300 px-2 py-0.5 text-sm text-blue-800 hover:bg-zinc-100 dark:border-zinc-700 dark:text-sky-300 dark:hover:bg-zinc-800";

// One field and its button; the action's failure shows under it in the server's words.
function OpenForm({
  label,
  placeholder,
  button,
  act,
  children,
}: {
  label: string;
  placeholder: string;
  button: string;
  act: (value: string) => Promise<unknown>;
  children?: ReactNode;
}) {
  const id = useId();
  const [value, setValue] = useState("");
  const action = useAction();
  return (
    <form
      className="flex min-w-0 flex-col gap-1"
      onSubmit={(event) => {
        event.preventDefault();
        if (value.trim()) void action.run(() => act(value.trim()));
      }}
    >
      <label htmlFor={id} className="text-sm font-medium">
        {label}
      </label>
      <div className="flex gap-2">
        <input
          id={id}
          className={`${kInput} font-mono`}
          value={value}
          placeholder={placeholder}
          spellCheck={false}
          onChange={(event) => setValue(event.target.value)}
          aria-describedby={action.error ? `${id}-error` : undefined}
        />
        <Button kind="primary" type="submit" disabled={action.busy || !value.trim()}>
          {button}
        </Button>
      </div>
      {children}
      <ErrorText id={`${id}-error`}>{action.error}</ErrorText>
    </form>
  );
}

function RunReplayForm({ runs }: { runs: RunEntry[] }) {
  const id = useId();
  const withRecordings = useMemo(() => runs.filter((entry) => runRecordings(entry.run).length > 0), [runs]);
  const [runFile, setRunFile] = useState("");
  const [recording, setRecording] = useState("");
  const action = useAction();
  const chosen = withRecordings.find((entry) => entry.run_file === runFile) ?? withRecordings[0];
  const recordings = chosen ? runRecordings(chosen.run) : [];
  return (
    <form
      className="flex min-w-0 flex-col gap-1"
      onSubmit={(event) => {
        event.preventDefault();
        if (chosen) void action.run(() => openReplay(chosen.run_file, recording || undefined));
      }}
    >
      <span id={`${id}-label`} className="text-sm font-medium">
        Replay a run's recording
      </span>
      {withRecordings.length === 0 ? (
        <p className="text-sm text-zinc-600 dark:text-zinc-400">No run declares a recording yet.</p>
      ) : (
        <div className="flex flex-wrap gap-2">
          <select
            aria-label="Run"
            className={kInput}
            value={chosen?.run_file ?? ""}
            onChange={(event) => {
              setRunFile(event.target.value);
              setRecording("");
            }}
          >
            {withRecordings.map((entry) => (
              <option key={entry.run_file} value={entry.run_file}>
                {[worldName(entry.run), entry.run.name || entry.id].filter(Boolean).join(" · ")}
              </option>
            ))}
          </select>
          <select
            aria-label="Recording"
            className={kInput}
            value={recording || recordings[0]?.path || ""}
            onChange={(event) => setRecording(event.target.value)}
          >
            {recordings.map((item) => (
              <option key={item.path} value={item.path}>
                {item.path}
              </option>
            ))}
          </select>
          <Button kind="primary" type="submit" disabled={action.busy}>
            <Play size={14} aria-hidden="true" /> Replay
          </Button>
        </div>
      )}
      <ErrorText>{action.error}</ErrorText>
    </form>
  );
}

// What closing a session ends, in a sentence.
function closing(session: SessionInfo): string {
  if (session.ended) return "It has ended already; it is taken off this list.";
  if (session.kind === "web") return "Its dev server is stopped.";
  return `The ${session.kind} is stopped and its run ends.`;
}

function SessionRow({ session }: { session: SessionInfo }) {
  const close = useAction();
  const title = sessionTitle(session);
  return (
    <li
      data-session={session.id}
      data-kind={session.kind}
      data-ended={session.ended ? session.ended.outcome : undefined}
      className="flex flex-wrap items-center gap-2 border-b border-zinc-100 px-4 py-2 dark:border-zinc-900"
    >
      <div className="mr-auto min-w-0">
        <div className="truncate font-medium">{title}</div>
        <div className="truncate text-xs text-zinc-600 dark:text-zinc-400">
          {session.kind} · port {session.port} ·{" "}
          <span className={session.ended ? "font-medium text-amber-800 dark:text-amber-300" : undefined}>
            {sessionState(session)}
          </span>
        </div>
      </div>
      {hasPlayer(session) && (
        <a
          className={kLink}
          href={playerUrl(session.id)}
          target="_blank"
          rel="noopener noreferrer"
          aria-label={`Open the player of ${title}`}
        >
          <Play size={14} aria-hidden="true" /> Player <ExternalLink size={12} aria-hidden="true" />
        </a>
      )}
      {hasPage(session) && (
        <a
          className={kLink}
          href={sessionHostUrl(session.id)}
          target="_blank"
          rel="noopener noreferrer"
          aria-label={`Open the page of ${title}`}
        >
          <Globe size={14} aria-hidden="true" /> Page <ExternalLink size={12} aria-hidden="true" />
        </a>
      )}
      <ConfirmButton
        kind="danger"
        aria-label={`Close ${title}`}
        disabled={close.busy}
        question={`Close ${title}?`}
        detail={closing(session)}
        confirm="Close"
        onConfirm={() => void close.run(() => closeSession(session.id))}
      >
        <X size={14} aria-hidden="true" /> Close
      </ConfirmButton>
      {close.error && (
        <span role="alert" className="w-full text-xs text-red-700 dark:text-red-300">
          {close.error}
        </span>
      )}
    </li>
  );
}

export function Worlds() {
  const sessions = useLoaded(listSessions);
  const runs = useLoaded(listRuns);
  // Every open sends "sessions.changed", so the forms do not reload the list themselves.
  useChanges(["sessions.changed"], sessions.reload);
  useChanges(["runs.changed"], runs.reload);
  const [scene, setScene] = useState<string | null>(null);
  const list = sessions.data ?? [];
  return (
    <section aria-labelledby="worlds-title" className="flex min-h-0 flex-1 flex-col overflow-auto">
      <Header title="Worlds & replays" id="worlds-title">
        <span className="text-sm text-zinc-600 dark:text-zinc-400">{sessions.data ? `${list.length} open` : ""}</span>
      </Header>
      <div className="grid grid-cols-1 gap-4 border-b border-zinc-200 p-4 md:grid-cols-2 dark:border-zinc-800">
        <OpenForm label="Open a world folder" placeholder="worlds/demo" button="Open world" act={openWorld} />
        <OpenForm
          label="Open a recording file"
          placeholder="demos/demo.replay.toml or clip.h5"
          button="Open recording"
          act={openRecording}
        />
        <RunReplayForm runs={runs.data ?? []} />
        <OpenForm
          label="View a 3D scene file"
          placeholder="scenes/scene.json"
          button="View scene"
          act={async (path) => setScene(path)}
        />
      </div>
      <ErrorText>{sessions.error}</ErrorText>
      <h2 className="px-4 pt-3 pb-1 text-sm font-semibold">Open sessions</h2>
      {sessions.data && list.length === 0 ? (
        <Empty title="Nothing open">Open a world folder, a run's recording or a recording file above.</Empty>
      ) : (
        <ul aria-label="Open sessions">
          {list.map((session) => (
            <SessionRow key={session.id} session={session} />
          ))}
        </ul>
      )}
      {scene && (
        <div className="flex min-h-80 flex-col border-t border-zinc-200 dark:border-zinc-800">
          <div className="flex items-center gap-2 px-4 py-2">
            <Box size={14} aria-hidden="true" />
            <h2 className="mr-auto truncate font-mono text-sm">{scene}</h2>
            <Button aria-label="Close the scene" onClick={() => setScene(null)}>
              <X size={14} aria-hidden="true" /> Close
            </Button>
          </div>
          <Suspense fallback={<p className="p-4 text-sm">Loading the scene viewer…</p>}>
            <ThreeSceneView key={scene} path={scene} />
          </Suspense>
        </div>
      )}
    </section>
  );
}
