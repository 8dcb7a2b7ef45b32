import { Bot, CircleUser, FolderTree, Globe, History, MessagesSquare, SquareTerminal } from "lucide-react";
import { type ComponentType, useCallback, useEffect, useState } from "react";
import { getStatus } from "./api/status";
import { Account } from "./screens/Account";
import { Agents } from "./screens/Agents";
import { Runs } from "./screens/Runs";
import { Terminals } from "./screens/Terminals";
import { Transcripts } from "./screens/Transcripts";
import { Workspace } from "./screens/Workspace";
import { Worlds } from "./screens/Worlds";
import { BridgeHost } from "./ui/BridgeHost";
import { useChanges, useConnected, useLoaded } from "./ui/hooks";
import { navigate } from "./ui/navigate";

interface Screen {
  path: string;
  label: string;
  icon: ComponentType<{ size?: number; "aria-hidden"?: boolean | "true" }>;
  view: ComponentType;
}

const kScreens: Screen[] = [
  { path: "/terminals", label: "Terminals", icon: SquareTerminal, view: Terminals },
  { path: "/agents", label: "Agents", icon: Bot, view: Agents },
  { path: "/runs", label: "Runs", icon: History, view: Runs },
  { path: "/transcripts", label: "Transcripts", icon: MessagesSquare, view: Transcripts },
  { path: "/workspace", label: "Workspace", icon: FolderTree, view: Workspace },
  { path: "/worlds", label: "Worlds", icon: Globe, view: Worlds },
  { path: "/account", label: "Account", icon: CircleUser, view: Account },
];

function screenFor(path: string): Screen {
  return kScreens.find((screen) => path === screen.path || path.startsWith(`${screen.path}/`)) ?? kScreens[0]!;
}

function usePath(): [string, (path: string) => void] {
  const [path, setPath] = useState(window.location.pathname);
  useEffect(() => {
    const onPop = () => setPath(window.location.pathname);
    window.addEventListener("popstate", onPop);
    return () => window.removeEventListener("popstate", onPop);
  }, []);
  // Through navigate, so a screen's own query hears it too (a screen's entry drops the query).
  const go = useCallback((next: string) => navigate(next), []);
  return [path, go];
}

export function App() {
  const [path, go] = usePath();
  const screen = screenFor(path);
  const status = useLoaded(getStatus);
  const connected = useConnected();
  // After the server comes back its version or root may have changed.
  useChanges([], status.reload);
  const View = screen.view;

  useEffect(() => {
    document.title = `${screen.label} · Zorvane`;
  }, [screen.label]);
  useEffect(() => {
    if (status.data) document.getElementById("root")!.dataset.status = "ready";
  }, [status.data]);

  return (
    <div className="flex h-full flex-col">
      <div className="flex min-h-0 flex-1 flex-col sm:flex-row">
        <nav
          aria-label="Screens"
          className="flex shrink-0 gap-1 overflow-x-auto border-b border-zinc-200 bg-zinc-50 p-1.5 sm:w-44 sm:flex-col sm:border-r sm:border-b-0 dark:border-zinc-800 dark:bg-zinc-900"
        >
          <div className="hidden px-2 pt-1 pb-3 text-sm font-semibold sm:block">Zorvane</div>
          {kScreens.map(({ path: target, label, icon: Icon }) => {
            const current = target === screen.path;
            return (
              <a
                key={target}
                href={target}
                aria-current={current ? "page" : undefined}
                onClick={(event) => {
                  if (event.metaKey || event.ctrlKey || event.shiftKey || event.button !== 0) return;
                  event.preventDefault();
                  go(target);
                }}
                className={`flex flex-1 items-center justify-center gap-2 rounded px-2 py-1.5 text-sm sm:flex-none sm:justify-start ${
                  current
                    ? "bg-blue-100 font-medium text-blue-950 dark:bg-sky-950 dark:text-sky-100"
                    : "text-zinc-800 hover:bg-zinc-200 dark:text-zinc-200 dark:hover:bg-zinc-800"
                }`}
              >
                <Icon size={16} aria-hidden="true" />
                <span>{label}</span>
              </a>
            );
          })}
        </nav>
        <main className="flex min-h-0 min-w-0 flex-1 flex-col">
          <View key={screen.path} />
        </main>
      </div>
      <footer
        aria-label="Status"
        className="flex flex-wrap items-center gap-x-4 gap-y-0.5 border-t border-zinc-200 bg-zinc-50 px-3 py-1 text-xs text-zinc-700 dark:border-zinc-800 dark:bg-zinc-900 dark:text-zinc-300"
      >
        <span data-live={connected ? "connected" : "reconnecting"} className="flex items-center gap-1.5">
          <span aria-hidden="true" className={`h-2 w-2 rounded-full ${connected ? "bg-green-600" : "bg-amber-500"}`} />
          {connected ? "Live" : "Reconnecting…"}
        </span>
        {status.data && (
          <>
            <span>
              {status.data.name} {status.data.version}
            </span>
            <span className="min-w-0 truncate font-mono" title={status.data.root}>
              Root: {status.data.root}
            </span>
          </>
        )}
        {status.error && (
          <span role="alert" className="text-red-700 dark:text-red-300">
            {status.error}
          </span>
        )}
      </footer>
      <BridgeHost />
    </div>
  );
}
