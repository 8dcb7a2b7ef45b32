import { type FileEntry, statEntry } from "../api/fs";
import type { UiAdapter } from "./uiBridge";

// The workbench's adapters for the UI bridge: "zorvane.workbench" opens workspace files, and
// with ?avatar=1 "zorvane.avatar" moves a decorative overlay and nothing else.

export const kOpenFileEvent = "zorvane:open-file";

export interface OpenFileDetail {
  path: string;
}

let opened: string | null = null;

// The file the bridge last opened, for a Workspace screen mounted after the event went out.
export const lastOpenedFile = (): string | null => opened;

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

// `open_file` selects only what the server reports as a file; the Workspace screen listens for
// the window event and shows it.
export function workbenchAdapter(
  stat: (path: string) => Promise<Pick<FileEntry, "kind">> = statEntry,
  announce: (path: string) => void = (path) =>
    window.dispatchEvent(new CustomEvent<OpenFileDetail>(kOpenFileEvent, { detail: { path } })),
): UiAdapter {
  return {
    manifest: {
      id: "zorvane.workbench",
      version: "1",
      actions: {
        open_file: {
          description: "Select a workspace file and show it in the Workspace screen.",
          arguments: { path: "string: a file path relative to the served root" },
        },
      },
    },
    observe: () => ({ selection: opened === null ? null : { kind: "workspace_file", path: opened } }),
    async run(_action, args) {
      const path = isObject(args) ? args.path : undefined;
      if (typeof path !== "string" || path === "") throw new Error("open_file requires a non-empty path");
      const entry = await stat(path);
      if (entry.kind !== "file") throw new Error(`Workspace path is not a file: ${path}`);
      opened = path;
      announce(path);
      return { selection: { kind: "workspace_file", path } };
    },
  };
}

export const kEmotes = ["nod", "shake", "celebrate", "think"] as const;
export type Emote = (typeof kEmotes)[number];

export interface AvatarState {
  x: number;
  y: number;
  visible: boolean;
  emote: Emote | null;
  // Rises with every emote, so the same one twice plays twice.
  emotes: number;
}

// The overlay's state, changed only by the avatar adapter's actions.
export class AvatarStore {
  private value: AvatarState = { x: 0.85, y: 0.8, visible: true, emote: null, emotes: 0 };
  private readonly listeners = new Set<() => void>();

  get = (): AvatarState => this.value;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  update(change: Partial<AvatarState>): void {
    this.value = { ...this.value, ...change };
    for (const listener of [...this.listeners]) listener();
  }
}

const inUnit = (value: unknown): value is number =>
  typeof value === "number" && Number.isFinite(value) && value >= 0 && value <= 1;

export function avatarAdapter(store: AvatarStore): UiAdapter {
  return {
    manifest: {
      id: "zorvane.avatar",
      version: "1",
      actions: {
        move_to: {
          description: "Move the avatar overlay to normalized page coordinates.",
          arguments: { x: "number from 0 to 1", y: "number from 0 to 1" },
        },
        emote: {
          description: "Play one of the avatar's emotes.",
          arguments: { name: kEmotes.join(" | ") },
        },
        set_visible: { description: "Show or hide the avatar overlay.", arguments: { visible: "boolean" } },
      },
    },
    observe: () => {
      const { x, y, visible, emote } = store.get();
      return { x, y, visible, emote };
    },
    async run(action, args) {
      const fields = isObject(args) ? args : {};
      if (action === "move_to") {
        if (!inUnit(fields.x) || !inUnit(fields.y)) throw new Error("move_to requires numbers x and y from 0 to 1");
        store.update({ x: fields.x, y: fields.y });
        return { x: fields.x, y: fields.y };
      }
      if (action === "emote") {
        const name = fields.name;
        if (typeof name !== "string" || !(kEmotes as readonly string[]).includes(name)) {
          throw new Error(`emote requires a name: ${kEmotes.join(", ")}`);
        }
        store.update({ emote: name as Emote, emotes: store.get().emotes + 1 });
        return { emote: name };
      }
      if (typeof fields.visible !== "boolean") throw new Error("set_visible requires a boolean visible");
      store.update({ visible: fields.visible });
      return { visible: fields.visible };
    },
  };
}
