import { Monitor } from "lucide-react";
import { useCallback } from "react";
import { imageType, readRemoteManifest, readRemoteSession, type RemoteEntry } from "../api/remoteRuns";
import type { RemoteRef, RunAgent } from "../api/runs";
import { useLoaded } from "../ui/hooks";
import { ErrorText } from "../ui/parts";
import { RunImage } from "../ui/RunImage";
import { kMuted, Opener, RunRecordView, Section } from "./RunDetail";
import { TextFile } from "./RunFiles";
import { StopRun } from "./StopRun";
import { TranscriptTimeline } from "./TranscriptTimeline";

// An agent's timeline on its machine, read page by page when opened.
function RemoteSession({ remote, agent }: { remote: RemoteRef; agent: string }) {
  const session = useLoaded(useCallback(() => readRemoteSession(remote, agent), [remote, agent]));
  if (session.error) return <ErrorText>{session.error}</ErrorText>;
  if (!session.data) return <p className={`text-sm ${kMuted}`}>Reading the timeline…</p>;
  return <TranscriptTimeline transcript={session.data} />;
}

// A file of the run on its machine: images as images, everything else as text.
function RemoteFile({ remote, path }: { remote: RemoteRef; path: string }) {
  return imageType(path) ? (
    <RunImage
      src={{ remote, path }}
      alt={path}
      className="max-h-96 max-w-full rounded border border-zinc-200 dark:border-zinc-800"
    />
  ) : (
    <TextFile source={{ remote, path }} label={path} />
  );
}

export function RemoteRunDetailView({
  remote,
  label,
  entry,
}: {
  remote: RemoteRef;
  label: string;
  entry?: RemoteEntry;
}) {
  const manifest = useLoaded(useCallback(() => readRemoteManifest(remote), [remote]));
  const run = manifest.data?.run ?? entry?.run;
  if (!run) {
    return (
      <div className="px-4 py-3" data-remote-run={remote.connection}>
        <ErrorText>{manifest.error}</ErrorText>
        {!manifest.error && <p className={`text-sm ${kMuted}`}>Asking {label} for the run…</p>}
      </div>
    );
  }
  const artifacts = manifest.data?.artifacts ?? [];
  const transcript = (agent: RunAgent) =>
    manifest.data && !agent.transcripts?.length ? (
      <span className={`text-xs ${kMuted}`}>no transcript</span>
    ) : (
      <Opener label={`timeline of ${agent.name || agent.id}`} word="Timeline">
        {() => <RemoteSession remote={remote} agent={agent.id} />}
      </Opener>
    );
  return (
    <RunRecordView
      run={run}
      live={entry?.live ?? false}
      actions={
        <>
          <span className="inline-flex items-center gap-1 rounded bg-indigo-100 px-1.5 py-0.5 text-xs font-medium text-indigo-900 dark:bg-indigo-950 dark:text-indigo-200">
            <Monitor size={12} aria-hidden="true" /> {label}
          </span>
          {entry?.live && <StopRun entry={entry} />}
        </>
      }
      error={manifest.error}
      machine={label}
      file={(path) => ({ remote, path })}
      transcript={transcript}
    >
      <Section title="Files on the machine" count={manifest.data ? artifacts.length : undefined}>
        {manifest.data && artifacts.length === 0 && (
          <p className={`text-sm ${kMuted}`}>The machine lists no files of this run.</p>
        )}
        <ul className="grid grid-cols-[minmax(0,1fr)_auto] items-center gap-x-3 gap-y-1 text-sm">
          {artifacts.map((artifact) => (
            <li key={artifact.path} className="contents" data-artifact={artifact.path}>
              <span className="min-w-0 truncate font-mono text-xs" title={artifact.path}>
                {artifact.path}
              </span>
              <Opener label={artifact.path}>{() => <RemoteFile remote={remote} path={artifact.path} />}</Opener>
            </li>
          ))}
        </ul>
      </Section>
    </RunRecordView>
  );
}
