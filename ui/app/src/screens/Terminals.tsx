import { Eye, Plus, Square, SquareTerminal, Unplug } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { createTerminal, listRuntimes, type RuntimeDescriptor, runtimeName, stopTerminal } from "../api/terminals";
import { ConfirmButton } from "../ui/ConfirmButton";
import { useAction, useChanges, useLoaded } from "../ui/hooks";
import { Button, Empty, ErrorText, Header } from "../ui/parts";
import { TerminalView } from "./TerminalView";

interface Open {
  id: string;
  observe: boolean;
}

const kOpenKey = "zorvane.terminals.open";

function savedOpen(): Open | null {
  try {
    const value = JSON.parse(sessionStorage.getItem(kOpenKey) ?? "null");
    return value && typeof value.id === "string" ? { id: value.id, observe: Boolean(value.observe) } : null;
  } catch {
    return null;
  }
}

export function Terminals() {
  const runtimes = useLoaded(listRuntimes);
  useChanges(["runtime.changed"], runtimes.reload);
  const terminals = (runtimes.data ?? []).filter((runtime) => runtime.kind === "terminal");
  const [open, setOpen] = useState<Open | null>(savedOpen);
  const [cwd, setCwd] = useState("");
  const create = useAction();
  const stop = useAction();
  const tabs = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (open) sessionStorage.setItem(kOpenKey, JSON.stringify(open));
    else sessionStorage.removeItem(kOpenKey);
  }, [open]);
  // A terminal that was listed and is gone (stopped here or elsewhere) closes its pane; one just
  // created may not be listed yet.
  const listed = useRef(new Set<string>());
  useEffect(() => {
    const now = new Set(terminals.map((t) => t.runtime_id));
    if (open && listed.current.has(open.id) && !now.has(open.id)) setOpen(null);
    for (const id of now) listed.current.add(id);
  }, [open, terminals]);

  const current = terminals.find((t) => t.runtime_id === open?.id);

  // The server tells the change stream of a terminal made or stopped here ("runtime.changed"), and
  // the list loads again from that; the new terminal's pane opens once it is listed.
  const onCreate = async (event: React.FormEvent) => {
    event.preventDefault();
    let made: RuntimeDescriptor | undefined;
    const ok = await create.run(async () => {
      made = await createTerminal({ cwd: cwd.trim() || undefined });
    });
    if (ok && made) setOpen({ id: made.runtime_id, observe: false });
  };

  return (
    <section aria-labelledby="terminals-title" className="flex min-h-0 flex-1 flex-col">
      <Header title="Terminals" id="terminals-title">
        <form onSubmit={onCreate} className="flex flex-wrap items-center gap-2">
          <label htmlFor="terminal-cwd" className="text-sm">
            Folder
          </label>
          <input
            id="terminal-cwd"
            value={cwd}
            onChange={(event) => setCwd(event.target.value)}
            placeholder="the app root"
            aria-describedby={create.error ? "terminal-create-error" : undefined}
            className="w-48 rounded border border-zinc-400 bg-white px-2 py-1 text-sm dark:border-zinc-600 dark:bg-zinc-900"
          />
          <Button kind="primary" type="submit" disabled={create.busy}>
            <Plus size={16} aria-hidden="true" /> New terminal
          </Button>
        </form>
      </Header>
      <div className="px-4">
        <ErrorText id="terminal-create-error">{create.error}</ErrorText>
        <ErrorText>{runtimes.error}</ErrorText>
      </div>
      {terminals.length === 0 ? (
        runtimes.data && (
          <Empty title="No terminals yet">
            Choose a folder under the app root (or leave it empty for the root) and press “New terminal”.
          </Empty>
        )
      ) : (
        <>
          <div
            ref={tabs}
            role="tablist"
            aria-label="Terminals"
            className="flex flex-wrap gap-1 border-b border-zinc-200 px-2 pt-2 dark:border-zinc-800"
          >
            {terminals.map((terminal) => {
              const selected = terminal.runtime_id === open?.id;
              return (
                <button
                  key={terminal.runtime_id}
                  role="tab"
                  type="button"
                  aria-selected={selected}
                  data-runtime={terminal.runtime_id}
                  onClick={() => setOpen({ id: terminal.runtime_id, observe: false })}
                  className={`flex items-center gap-1.5 rounded-t border border-b-0 px-3 py-1 text-sm ${
                    selected
                      ? "border-zinc-300 bg-zinc-100 font-medium dark:border-zinc-700 dark:bg-zinc-800"
                      : "border-transparent text-zinc-700 hover:bg-zinc-100 dark:text-zinc-300 dark:hover:bg-zinc-900"
                  }`}
                >
                  <SquareTerminal size={14} aria-hidden="true" />
                  <span className="max-w-48 truncate">{runtimeName(terminal)}</span>
                  {terminal.terminal_title && (
                    <span className="max-w-40 truncate text-xs text-zinc-600 dark:text-zinc-400" data-window-title>
                      {terminal.terminal_title}
                    </span>
                  )}
                  <span className="text-xs text-zinc-600 dark:text-zinc-400">{terminal.state}</span>
                </button>
              );
            })}
          </div>
          {current && open ? (
            <div role="tabpanel" aria-label={runtimeName(current)} className="flex min-h-0 flex-1 flex-col">
              <div className="flex flex-wrap items-center gap-2 px-3 py-1.5 text-sm">
                <span className="mr-auto truncate font-mono text-xs text-zinc-600 dark:text-zinc-400">
                  {current.cwd}
                </span>
                <Button
                  aria-pressed={open.observe}
                  onClick={() => setOpen({ id: current.runtime_id, observe: !open.observe })}
                >
                  <Eye size={14} aria-hidden="true" /> {open.observe ? "Type here" : "Watch only"}
                </Button>
                <Button onClick={() => setOpen(null)}>
                  <Unplug size={14} aria-hidden="true" /> Detach
                </Button>
                <ConfirmButton
                  kind="danger"
                  disabled={stop.busy}
                  question={`Stop ${runtimeName(current)}?`}
                  detail="Its program ends and the terminal leaves this list."
                  confirm="Stop"
                  onConfirm={() => void stop.run(() => stopTerminal(current.runtime_id))}
                >
                  <Square size={14} aria-hidden="true" /> Stop
                </ConfirmButton>
              </div>
              <div className="px-3">
                <ErrorText>{stop.error}</ErrorText>
              </div>
              <TerminalView
                key={`${current.runtime_id}:${open.observe}`}
                id={current.runtime_id}
                observe={open.observe}
                label={runtimeName(current)}
                onLeave={() => tabs.current?.querySelector<HTMLElement>('[aria-selected="true"]')?.focus()}
              />
            </div>
          ) : (
            <Empty title="No terminal open">Pick a terminal above to attach to it.</Empty>
          )}
        </>
      )}
    </section>
  );
}
