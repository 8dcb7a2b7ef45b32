import { Bot, ChevronRight, Plus, RotateCcw, Send, Square, StopCircle } from "lucide-react";
import { useEffect, useMemo, useReducer, useRef, useState } from "react";
import {
  type AgentSessionInfo,
  attachAgentSession,
  kRewindLabels,
  listAgentSessions,
  type RewindMode,
  type ServerFrame,
  startAgentSession,
  stopAgentSession,
} from "../api/agents";
import { type AgentView, emptyView, type Item, type MessageItem, reduce, working } from "../live/agentReducer";
import { AgentStream } from "../live/agentStream";
import { ConfirmButton } from "../ui/ConfirmButton";
import { useAction, useChanges, useLoaded } from "../ui/hooks";
import { Markdown } from "../ui/Markdown";
import { Button, Empty, ErrorText, Header } from "../ui/parts";
import { distinguishers } from "./sessionNames";

const kSelectedKey = "zorvane.agents.selected";

const lifecycleText = (info: AgentSessionInfo) =>
  info.lifecycle === "starting" ? "Preparing agent…" : info.lifecycle === "failed" ? "failed" : (info.status ?? "live");

// A session's name, with the start of its id when another session has the same name.
function SessionName({ info, apart }: { info: AgentSessionInfo; apart: string }) {
  return (
    <>
      {info.name || info.id}
      {apart && (
        <span className="font-normal text-zinc-600 dark:text-zinc-400" title={info.id}>
          {" "}
          · {apart}
        </span>
      )}
    </>
  );
}

// What a rewind undoes, said before it does.
const kRewindEffects: Record<RewindMode, string> = {
  conversation: "This message and everything said after it leave the conversation; files stay as they are.",
  files: "Files go back to how they were before this message; the conversation stays.",
  conversation_and_files:
    "This message and everything said after it leave the conversation, and files go back to how they were before it.",
};

const sessionLabel = (info: AgentSessionInfo, apart: string) => `${info.name || info.id}${apart ? ` · ${apart}` : ""}`;

export function Agents() {
  const sessions = useLoaded(listAgentSessions);
  // A session started elsewhere (`zorvane claude`) shows up as a new agent runtime of the daemon,
  // and is found through its run, which may register only after the runtime's change went out.
  useChanges(["agent-sessions.changed", "runtime.changed", "runs.changed"], sessions.reload);
  const [selected, setSelected] = useState<string | null>(() => sessionStorage.getItem(kSelectedKey));
  const start = useAction();
  const list = useMemo(() => sessions.data ?? [], [sessions.data]);
  const current = list.find((info) => info.id === selected);
  const apart = useMemo(() => distinguishers(list), [list]);

  useEffect(() => {
    if (selected) sessionStorage.setItem(kSelectedKey, selected);
    else sessionStorage.removeItem(kSelectedKey);
  }, [selected]);

  const onStart = async () => {
    let made: AgentSessionInfo | undefined;
    if (await start.run(async () => (made = await startAgentSession()))) {
      // The list follows "agent-sessions.changed", which the start sends.
      setSelected(made!.id);
    }
  };

  return (
    <section aria-labelledby="agents-title" className="flex min-h-0 flex-1 flex-col">
      <Header title="Agents" id="agents-title">
        <Button kind="primary" onClick={onStart} disabled={start.busy}>
          <Plus size={16} aria-hidden="true" /> New session
        </Button>
      </Header>
      <div className="px-4">
        <ErrorText>{start.error}</ErrorText>
        <ErrorText>{sessions.error}</ErrorText>
      </div>
      <div className="flex min-h-0 flex-1 flex-col md:flex-row">
        <ul
          aria-label="Agent sessions"
          className="shrink-0 overflow-auto border-b border-zinc-200 md:w-60 md:border-r md:border-b-0 dark:border-zinc-800"
        >
          {list.map((info) => (
            <li key={info.id}>
              <button
                type="button"
                aria-current={info.id === selected ? "true" : undefined}
                data-session={info.id}
                onClick={() => setSelected(info.id)}
                className={`flex w-full items-center gap-2 px-3 py-2 text-left text-sm ${
                  info.id === selected ? "bg-blue-100 dark:bg-sky-950" : "hover:bg-zinc-100 dark:hover:bg-zinc-900"
                }`}
              >
                <Bot size={16} aria-hidden="true" />
                <span className="min-w-0 flex-1">
                  <span className="block truncate font-medium">
                    <SessionName info={info} apart={apart.get(info.id) ?? ""} />
                  </span>
                  <span
                    className="block truncate text-xs text-zinc-600 dark:text-zinc-400"
                    data-list-status={info.status ?? ""}
                  >
                    {lifecycleText(info)}
                  </span>
                </span>
              </button>
            </li>
          ))}
        </ul>
        <div className="flex min-h-0 min-w-0 flex-1 flex-col">
          {!current ? (
            sessions.data && (
              <Empty title={list.length ? "No session open" : "No agent sessions yet"}>
                {list.length
                  ? "Pick a session on the left to watch and steer it."
                  : "Press “New session” to start Claude in the app root, or start one with “zorvane claude” and it appears here."}
              </Empty>
            )
          ) : current.lifecycle === "ready" ? (
            <SessionView
              key={current.id}
              info={current}
              apart={apart.get(current.id) ?? ""}
              onStopped={() => setSelected(null)}
            />
          ) : (
            <PendingView info={current} apart={apart.get(current.id) ?? ""} onStopped={() => setSelected(null)} />
          )}
        </div>
      </div>
    </section>
  );
}

function StopButton({ id, label, onStopped }: { id: string; label: string; onStopped: () => void }) {
  const stop = useAction();
  return (
    <>
      <ConfirmButton
        kind="danger"
        disabled={stop.busy}
        question={`Stop the session “${label}”?`}
        detail="Its agent ends and the session leaves this list; what it wrote stays."
        confirm="Stop session"
        onConfirm={() => stop.run(() => stopAgentSession(id)).then((ok) => ok && onStopped())}
      >
        <Square size={14} aria-hidden="true" /> Stop
      </ConfirmButton>
      {stop.error && (
        <span role="alert" className="text-sm text-red-700 dark:text-red-300">
          {stop.error}
        </span>
      )}
    </>
  );
}

function PendingView({ info, apart, onStopped }: { info: AgentSessionInfo; apart: string; onStopped: () => void }) {
  return (
    <div className="flex flex-col gap-3 p-4" data-lifecycle={info.lifecycle}>
      <div className="flex items-center gap-2">
        <h2 className="mr-auto font-medium">
          <SessionName info={info} apart={apart} />
        </h2>
        <StopButton id={info.id} label={sessionLabel(info, apart)} onStopped={onStopped} />
      </div>
      {info.lifecycle === "starting" ? (
        <p aria-live="polite">
          Preparing agent…{" "}
          {info.detail && <span className="text-sm text-zinc-600 dark:text-zinc-400">{info.detail}</span>}
        </p>
      ) : (
        <p role="alert" className="text-red-700 dark:text-red-300">
          The agent could not start: {info.detail ?? "no reason given"}
        </p>
      )}
    </div>
  );
}

function SessionView({ info, apart, onStopped }: { info: AgentSessionInfo; apart: string; onStopped: () => void }) {
  const [view, dispatch] = useReducer(reduce, emptyView);
  const latest = useRef<AgentView>(view);
  latest.current = view;
  const stream = useRef<AgentStream | null>(null);
  const [connected, setConnected] = useState(false);
  const [attachError, setAttachError] = useState<string | null>(null);
  const [draft, setDraft] = useState("");
  const [sendError, setSendError] = useState<string | null>(null);
  const capabilities = (view.session ?? info).capabilities;

  useEffect(() => {
    let live: AgentStream | null = null;
    let cancelled = false;
    // A session started elsewhere is attached first; attaching one already here changes nothing.
    attachAgentSession(info.id).then(
      () => {
        if (cancelled) return;
        live = new AgentStream(
          info.id,
          () => latest.current.lastSeq,
          (frame: ServerFrame) => dispatch(frame),
          setConnected,
        );
        stream.current = live;
      },
      (failure: unknown) => !cancelled && setAttachError(failure instanceof Error ? failure.message : String(failure)),
    );
    return () => {
      cancelled = true;
      live?.close();
      stream.current = null;
    };
  }, [info.id]);

  const send = (event: React.FormEvent) => {
    event.preventDefault();
    const text = draft.trim();
    if (!text) return;
    if (stream.current?.send({ type: "send_message", text })) {
      setDraft("");
      setSendError(null);
    } else {
      setSendError("Not connected to the session: the message was not sent.");
    }
  };

  // Follows the conversation's end while the reader is there; one who scrolled up stays put.
  // Whatever grows the conversation (a new item, streamed text, an image that loads after its
  // turn ended) or shrinks its pane counts, so both are watched rather than the items. A
  // scroll event comes a frame late, when the content may have grown again: the one our own
  // follow caused says nothing of the reader. The browser's scroll anchoring is off in the pane:
  // its small shifts as the content grows would read as the reader leaving the end.
  const scroller = useRef<HTMLDivElement>(null);
  const log = useRef<HTMLOListElement>(null);
  const atEnd = useRef(true);
  const followedTo = useRef<number | null>(null);
  useEffect(() => {
    const pane = scroller.current;
    const content = log.current;
    if (!pane || !content) return;
    const observer = new ResizeObserver(() => {
      if (!atEnd.current) return;
      pane.scrollTop = pane.scrollHeight;
      followedTo.current = pane.scrollTop;
    });
    observer.observe(pane);
    observer.observe(content);
    return () => observer.disconnect();
  }, []);

  const busy = working(view);
  return (
    <div className="flex min-h-0 flex-1 flex-col" data-connected={connected ? "true" : "false"}>
      <div className="flex flex-wrap items-center gap-2 border-b border-zinc-200 px-4 py-2 dark:border-zinc-800">
        <h2 className="mr-auto min-w-0 truncate font-medium">
          <SessionName info={info} apart={apart} />
        </h2>
        <span className="text-sm text-zinc-700 dark:text-zinc-300" data-status={view.status ?? ""}>
          {view.status ?? "connecting"}
          {view.statusDetail ? ` · ${view.statusDetail}` : ""}
        </span>
        {view.usage && (
          <span className="text-xs text-zinc-600 dark:text-zinc-400">
            {view.usage.input_tokens + view.usage.cache_read_input_tokens} in · {view.usage.output_tokens} out
            {view.usage.total_cost_usd !== null ? ` · $${view.usage.total_cost_usd.toFixed(4)}` : ""}
          </span>
        )}
        {capabilities.can_interrupt && (
          <Button disabled={!busy} onClick={() => stream.current?.send({ type: "interrupt" })}>
            <StopCircle size={14} aria-hidden="true" /> Interrupt
          </Button>
        )}
        <StopButton id={info.id} label={sessionLabel(info, apart)} onStopped={onStopped} />
      </div>
      {attachError && (
        <div className="px-4">
          <ErrorText>{attachError}</ErrorText>
        </div>
      )}
      <div
        ref={scroller}
        onScroll={(event) => {
          const element = event.currentTarget;
          if (followedTo.current !== null && Math.abs(element.scrollTop - followedTo.current) < 1) return;
          followedTo.current = null;
          atEnd.current = element.scrollHeight - element.scrollTop - element.clientHeight < 40;
        }}
        data-conversation-pane=""
        className="min-h-0 flex-1 overflow-auto px-4 py-3 [overflow-anchor:none]"
      >
        <ol ref={log} aria-label="Conversation" aria-live="polite">
          {view.truncated && (
            <li className="mb-2 text-center text-xs text-zinc-600 dark:text-zinc-400">earlier events not shown</li>
          )}
          {view.items.map((item) => (
            <li key={`${item.kind}:${item.id}`} className="mb-3">
              <ItemView item={item} stream={stream} modes={capabilities.can_rewind ? capabilities.rewind_modes : []} />
            </li>
          ))}
          {view.items.length === 0 && (
            <li className="text-sm text-zinc-600 dark:text-zinc-400">
              Nothing said yet. Write a message below to start.
            </li>
          )}
        </ol>
      </div>
      {view.frameError && (
        <div className="px-4">
          <ErrorText>{view.frameError}</ErrorText>
        </div>
      )}
      <form onSubmit={send} className="flex items-end gap-2 border-t border-zinc-200 p-3 dark:border-zinc-800">
        <label htmlFor="agent-message" className="sr-only">
          Message
        </label>
        <textarea
          id="agent-message"
          rows={2}
          value={draft}
          placeholder={
            busy
              ? "The agent is working; a message now steers it"
              : "Message the agent (Enter sends, Shift+Enter for a new line)"
          }
          onChange={(event) => setDraft(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
              event.preventDefault();
              event.currentTarget.form?.requestSubmit();
            }
          }}
          className="min-h-10 flex-1 resize-y rounded border border-zinc-400 bg-white px-2 py-1 text-sm dark:border-zinc-600 dark:bg-zinc-900"
        />
        <Button kind="primary" type="submit" disabled={!capabilities.can_send || !draft.trim()}>
          <Send size={14} aria-hidden="true" /> Send
        </Button>
      </form>
      {sendError && (
        <div className="px-3 pb-2">
          <ErrorText>{sendError}</ErrorText>
        </div>
      )}
    </div>
  );
}

function ItemView({
  item,
  stream,
  modes,
}: {
  item: Item;
  stream: React.RefObject<AgentStream | null>;
  modes: RewindMode[];
}) {
  switch (item.kind) {
    case "message":
      return <MessageView message={item} stream={stream} modes={modes} />;
    case "tool":
      return (
        <details
          className="rounded border border-zinc-200 text-sm dark:border-zinc-800"
          data-tool={item.callId}
          open={item.images.length > 0}
        >
          <summary className="flex cursor-pointer items-center gap-2 px-2 py-1">
            <ChevronRight size={14} aria-hidden="true" />
            <span className="font-medium">{item.name}</span>
            <span className="min-w-0 flex-1 truncate font-mono text-xs">{item.summary}</span>
            <span className="text-xs text-zinc-600 dark:text-zinc-400">{item.status}</span>
          </summary>
          <div className="border-t border-zinc-200 p-2 dark:border-zinc-800">
            <pre className="overflow-auto font-mono text-xs whitespace-pre-wrap">
              {item.inputText || JSON.stringify(item.input, null, 2)}
            </pre>
            {item.output && (
              <pre className="mt-2 max-h-64 overflow-auto font-mono text-xs whitespace-pre-wrap">{item.output}</pre>
            )}
            {item.images.map((image) => (
              <img
                key={image.url}
                src={image.url}
                alt={`Image from ${item.name}`}
                className="mt-2 max-h-80 max-w-full rounded border border-zinc-200 dark:border-zinc-800"
              />
            ))}
          </div>
        </details>
      );
    case "permission":
      return (
        <div
          role="group"
          aria-label={`Permission: ${item.title}`}
          data-permission={item.permissionId}
          className="rounded border border-amber-400 bg-amber-50 p-3 text-sm dark:border-amber-700 dark:bg-amber-950"
        >
          <p className="font-medium">
            {item.title} <span className="font-normal">({item.toolName})</span>
          </p>
          {item.description && <p className="mt-1">{item.description}</p>}
          <pre className="mt-2 max-h-48 overflow-auto rounded bg-white p-2 font-mono text-xs whitespace-pre-wrap dark:bg-zinc-900">
            {item.risk}
          </pre>
          {item.decision ? (
            <p className="mt-2 font-medium">{item.decision === "allow" ? "Allowed" : "Denied"}</p>
          ) : (
            <div className="mt-2 flex gap-2">
              <Button
                kind="primary"
                onClick={() =>
                  stream.current?.send({ type: "resolve_permission", permission_id: item.permissionId, allow: true })
                }
              >
                Allow
              </Button>
              <Button
                kind="danger"
                onClick={() =>
                  stream.current?.send({ type: "resolve_permission", permission_id: item.permissionId, allow: false })
                }
              >
                Deny
              </Button>
            </div>
          )}
        </div>
      );
    case "notice":
      return (
        <p
          role={item.tone === "error" ? "alert" : undefined}
          className={`text-center text-xs ${item.tone === "error" ? "text-red-700 dark:text-red-300" : "text-zinc-600 dark:text-zinc-400"}`}
        >
          {item.text}
        </p>
      );
  }
}

function MessageView({
  message,
  stream,
  modes,
}: {
  message: MessageItem;
  stream: React.RefObject<AgentStream | null>;
  modes: RewindMode[];
}) {
  const [mode, setMode] = useState<RewindMode | "">("");
  const user = message.role === "user";
  return (
    <div
      data-message={message.id}
      data-role={message.role}
      data-status={message.status}
      className={user ? "ml-auto max-w-[85%]" : "max-w-full"}
    >
      {message.reasoning && (
        <details className="mb-1 text-xs text-zinc-600 dark:text-zinc-400">
          <summary className="cursor-pointer">Reasoning</summary>
          <p className="whitespace-pre-wrap">{message.reasoning}</p>
        </details>
      )}
      {(user || message.text) && (
        <div
          className={`rounded px-3 py-2 text-sm ${user ? "bg-blue-50 whitespace-pre-wrap dark:bg-sky-950" : "bg-zinc-50 dark:bg-zinc-900"}`}
        >
          {user ? message.text : <Markdown text={message.text} />}
        </div>
      )}
      {user && modes.length > 0 && (
        <div className="mt-1 flex items-center justify-end gap-1 text-xs">
          <label htmlFor={`rewind-${message.id}`} className="sr-only">
            Rewind mode
          </label>
          <select
            id={`rewind-${message.id}`}
            value={mode}
            onChange={(event) => setMode(event.target.value as RewindMode | "")}
            className="rounded border border-zinc-300 bg-white px-1 py-0.5 dark:border-zinc-700 dark:bg-zinc-900"
          >
            <option value="">Rewind…</option>
            {modes.map((m) => (
              <option key={m} value={m}>
                {kRewindLabels[m]}
              </option>
            ))}
          </select>
          <ConfirmButton
            disabled={!mode}
            aria-label="Rewind to before this message"
            question="Rewind to before this message?"
            detail={mode ? kRewindEffects[mode] : undefined}
            confirm="Rewind"
            onConfirm={() => mode && stream.current?.send({ type: "rewind", message_id: message.id, mode })}
          >
            <RotateCcw size={12} aria-hidden="true" /> Rewind
          </ConfirmButton>
        </div>
      )}
    </div>
  );
}
