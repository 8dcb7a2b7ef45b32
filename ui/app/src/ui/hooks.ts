import { useCallback, useEffect, useRef, useState } from "react";
import type { ChangeEvent } from "../live/events";
import { realtime } from "../live/realtime";

// Calls `reload` whenever one of `events` arrives on the change stream, after lost events
// ("reset") and after the stream connects again (it may have missed some while away); not at its
// first connect, since the caller loaded its data when it mounted.
export function useChanges(events: readonly ChangeEvent[], reload: () => void): void {
  const latest = useRef(reload);
  latest.current = reload;
  const key = events.join(" ");
  useEffect(() => {
    const names = new Set(key.split(" "));
    return realtime().onChange((event) => {
      if (event === "reset" || names.has(event)) latest.current();
    });
  }, [key]);
}

// `value` as first seen under `key`: a new object with the same key (the same file or run named
// again) is the one held, so effects that depend on it do not run again.
export function useKeyed<T>(value: T, key: string): T {
  const [held, setHeld] = useState({ key, value });
  if (held.key === key) return held.value;
  setHeld({ key, value });
  return value;
}

export function useConnected(): boolean {
  const [connected, setConnected] = useState(realtime().isConnected);
  useEffect(() => realtime().onConnection(setConnected), []);
  return connected;
}

export interface Loaded<T> {
  data: T | null;
  error: string | null;
  reload: () => void;
}

// A value loaded from the server, reloaded on demand; the last good value stays shown while a
// reload fails, with the failure beside it.
export function useLoaded<T>(load: () => Promise<T>): Loaded<T> {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const generation = useRef(0);
  const loader = useRef(load);
  loader.current = load;
  const reload = useCallback(() => {
    const mine = ++generation.current;
    loader.current().then(
      (value) => {
        if (mine !== generation.current) return;
        setData(value);
        setError(null);
      },
      (failure: unknown) => {
        if (mine !== generation.current) return;
        setError(failure instanceof Error ? failure.message : String(failure));
      },
    );
  }, []);
  useEffect(reload, [reload]);
  return { data, error, reload };
}

// Runs one action at a time and keeps its failure, in the server's words, for where it was taken.
export function useAction(): {
  busy: boolean;
  error: string | null;
  run: (action: () => Promise<unknown>) => Promise<boolean>;
  clear: () => void;
} {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = useCallback(async (action: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await action();
      return true;
    } catch (failure) {
      setError(failure instanceof Error ? failure.message : String(failure));
      return false;
    } finally {
      setBusy(false);
    }
  }, []);
  return { busy, error, run, clear: () => setError(null) };
}
