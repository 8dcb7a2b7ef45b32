// The names the app's event bus sends down the change stream, one per kind of change, and what
// each subscriber names. The server declares the same list (AppEvent, src/app/bus/app_event.hpp);
// a test of its own holds the two equal.
export const kChangeEvents = ["runtime.changed", "runs.changed", "agent-sessions.changed", "sessions.changed"] as const;
export type ChangeEvent = (typeof kChangeEvents)[number];

// What a change listener hears: a change, or "reset" when changes may have been missed (the
// stream fell behind, or came back after a loss), after which every listener loads again.
export type LiveEvent = ChangeEvent | "reset";

const kKnown: ReadonlySet<string> = new Set<string>([...kChangeEvents, "reset"]);

export const isLiveEvent = (name: unknown): name is LiveEvent => typeof name === "string" && kKnown.has(name);
