import { LogIn, LogOut, RefreshCw } from "lucide-react";
import { useEffect, useState } from "react";
import {
  accountFailure,
  type Connection,
  getSession,
  listConnections,
  safeLink,
  sendCommand,
  signIn,
  signOut,
} from "../api/auth";
import { useAction, useLoaded } from "../ui/hooks";
import { Button, Empty, Header } from "../ui/parts";

const kPollMs = 2000;

// A failure in words, what was being done first; the HTTP client's own text below, smaller, for
// whoever must find the cause.
function AccountError({ doing, error }: { doing: string; error: string | null }) {
  if (!error) return null;
  const { words, detail } = accountFailure(error);
  return (
    <div role="alert" className="text-sm text-red-700 dark:text-red-300">
      <p>
        {doing}: {words}
      </p>
      {detail && <p className="font-mono text-xs break-words text-zinc-600 dark:text-zinc-400">{detail}</p>}
    </div>
  );
}

function ConnectionRow({ connection }: { connection: Connection }) {
  const command = useAction();
  const [result, setResult] = useState<string | null>(null);
  const refresh = () =>
    command.run(async () => {
      const answer = await sendCommand(connection.connection_id, { action: "refresh" });
      setResult(answer.ok ? (answer.message ?? "Done") : (answer.message ?? "The machine refused the command"));
    });
  return (
    <li
      className="flex flex-wrap items-center gap-3 border-b border-zinc-100 py-2 dark:border-zinc-900"
      data-connection={connection.connection_id}
    >
      <span
        aria-hidden="true"
        className={`h-2.5 w-2.5 rounded-full ${connection.connected ? "bg-green-600" : "bg-zinc-400"}`}
      />
      <div className="mr-auto min-w-0">
        <div className="truncate font-medium">{connection.label || connection.connection_id}</div>
        <div className="text-xs text-zinc-600 dark:text-zinc-400">
          {connection.connected ? "connected" : "not connected"} · zorvane {connection.daemon_version || "?"}
          {connection.last_seen_ms ? ` · seen ${new Date(connection.last_seen_ms).toLocaleString()}` : ""}
        </div>
      </div>
      <Button
        disabled={command.busy}
        onClick={refresh}
        aria-label={`Refresh ${connection.label || connection.connection_id}`}
      >
        <RefreshCw size={14} aria-hidden="true" /> Refresh
      </Button>
      {result && <span className="w-full text-sm">{result}</span>}
      <div className="w-full">
        <AccountError doing="The command was not sent" error={command.error} />
      </div>
    </li>
  );
}

export function Account() {
  const session = useLoaded(getSession);
  const connections = useLoaded(listConnections);
  const action = useAction();
  const [acting, setActing] = useState<"in" | "out">("in");
  const status = session.data?.status;

  // While a sign-in is pending the server finishes it in the background: look again until it has.
  useEffect(() => {
    if (status !== "pending") return;
    const timer = setInterval(session.reload, kPollMs);
    return () => clearInterval(timer);
  }, [status, session.reload]);
  const reloadConnections = connections.reload;
  useEffect(() => {
    if (status) reloadConnections();
  }, [status, reloadConnections]);

  const start = () => {
    setActing("in");
    return action.run(signIn).then(session.reload);
  };
  const stop = () => {
    setActing("out");
    return action.run(signOut).then(session.reload);
  };

  return (
    <section aria-labelledby="account-title" className="flex min-h-0 flex-1 flex-col overflow-auto">
      <Header title="Account" id="account-title" />
      <div className="flex max-w-3xl flex-col gap-6 p-4">
        <div aria-live="polite" className="flex flex-col gap-2" data-session={status ?? "loading"}>
          <h2 className="text-sm font-semibold uppercase text-zinc-600 dark:text-zinc-400">Sign-in</h2>
          <AccountError doing="The sign-in state could not be read" error={session.error} />
          {status === "signed_in" && session.data?.status === "signed_in" && (
            <>
              <p>
                Signed in as <strong>{session.data.email}</strong>
              </p>
              <div>
                <Button onClick={stop} disabled={action.busy}>
                  <LogOut size={14} aria-hidden="true" /> Sign out
                </Button>
              </div>
            </>
          )}
          {status === "pending" && session.data?.status === "pending" && (
            <PendingPrompt
              code={session.data.authorization.user_code}
              link={session.data.authorization.verification_uri_complete || session.data.authorization.verification_uri}
            />
          )}
          {(status === "signed_out" || status === "failed") && (
            <>
              {session.data?.status === "failed" && (
                <AccountError doing="The last sign-in failed" error={session.data.error} />
              )}
              <p className="text-sm">Sign in to see and control the machines connected to your account.</p>
              <div>
                <Button kind="primary" onClick={start} disabled={action.busy}>
                  <LogIn size={14} aria-hidden="true" /> Sign in
                </Button>
              </div>
            </>
          )}
          <AccountError
            doing={acting === "in" ? "Sign-in could not start" : "Sign-out did not finish"}
            error={action.error}
          />
        </div>
        <div className="flex flex-col gap-2">
          <h2 className="text-sm font-semibold uppercase text-zinc-600 dark:text-zinc-400">Connected machines</h2>
          <AccountError doing="Your machines could not be listed" error={connections.error} />
          {connections.data && !connections.data.configured && (
            <p className="text-sm text-zinc-600 dark:text-zinc-400">Sign in to list your machines.</p>
          )}
          {connections.data?.configured && connections.data.connections.length === 0 && (
            <Empty title="No machines connected">Run “zorvane connect” on a machine to add it here.</Empty>
          )}
          {connections.data?.configured && connections.data.connections.length > 0 && (
            <ul aria-label="Connected machines">
              {connections.data.connections.map((connection) => (
                <ConnectionRow key={connection.connection_id} connection={connection} />
              ))}
            </ul>
          )}
        </div>
      </div>
    </section>
  );
}

function PendingPrompt({ code, link }: { code: string; link: string }) {
  const safe = safeLink(link);
  return (
    <div className="flex flex-col gap-2">
      <p>
        Enter the code{" "}
        <strong className="font-mono text-lg tracking-wider" data-user-code>
          {code}
        </strong>{" "}
        on the sign-in page.
      </p>
      {safe ? (
        <p>
          <a
            href={safe}
            target="_blank"
            rel="noopener noreferrer"
            className="text-blue-700 underline dark:text-sky-400"
          >
            Open the sign-in page
          </a>
        </p>
      ) : (
        <p className="text-sm">
          Open this address yourself: <span className="font-mono">{link}</span>
        </p>
      )}
      <p className="text-sm text-zinc-600 dark:text-zinc-400">Waiting for the sign-in to finish…</p>
    </div>
  );
}
