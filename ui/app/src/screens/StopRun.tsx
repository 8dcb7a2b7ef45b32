import { Square } from "lucide-react";
import { createContext, useContext } from "react";
import { isRemote, stopRemoteRun } from "../api/remoteRuns";
import { type RunEntry, stopRun } from "../api/runs";
import { ConfirmButton } from "../ui/ConfirmButton";
import { useAction } from "../ui/hooks";

// Looks at the machines again, after a command changed one.
export const ReloadMachines = createContext<() => void>(() => {});

export function StopRun({ entry }: { entry: RunEntry }) {
  const stop = useAction();
  const reloadMachines = useContext(ReloadMachines);
  const name = entry.run.name || entry.id;
  const act = () => (isRemote(entry) ? stopRemoteRun(entry.remote, entry.id).then(reloadMachines) : stopRun(entry.id));
  return (
    <>
      <ConfirmButton
        kind="danger"
        aria-label={`Stop ${name}`}
        disabled={stop.busy}
        question={`Stop ${name}?`}
        detail={isRemote(entry) ? `Its process on ${entry.remote.label} is ended.` : "Its process is ended."}
        confirm="Stop"
        onConfirm={() => void stop.run(act)}
      >
        <Square size={12} aria-hidden="true" /> Stop
      </ConfirmButton>
      {stop.error && (
        <span role="alert" className="block truncate text-xs text-red-700 dark:text-red-300" title={stop.error}>
          {stop.error}
        </span>
      )}
    </>
  );
}
