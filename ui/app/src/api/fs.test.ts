import { describe, expect, it } from "vitest";
import { type PreviewInfo, previewLink, runningPreview } from "./fs";
import type { SessionInfo } from "./sessions";

const info = (extra: Partial<PreviewInfo> = {}): PreviewInfo => ({
  id: "AbC123",
  kind: "web",
  port: 5173,
  ready: true,
  ...extra,
});
const at = (hostname: string, port = "8080", protocol = "http:") => ({ protocol, hostname, port });

describe("a preview's link", () => {
  it.each([
    ["by name: the id's host on the app's port", info(), at("localhost"), "http://abc123.localhost:8080/"],
    [
      "the entry path and the spectator token",
      info({ entry_path: "docs/My%20Page.html", spectator_token: "t k" }),
      at("localhost"),
      "http://abc123.localhost:8080/docs/My%20Page.html?spectator_token=t+k",
    ],
    ["by an IPv4 literal: the dev server's own port", info(), at("127.0.0.1"), "http://127.0.0.1:5173/"],
    ["by an IPv6 literal", info(), at("[::1]"), "http://[::1]:5173/"],
    ["an https page on the default port", info(), at("localhost", "", "https:"), "https://abc123.localhost/"],
  ])("%s", (_name, preview, location, expected) => {
    expect(previewLink(preview, location)).toBe(expected);
  });
});

describe("the running preview of a page's project", () => {
  const web = (id: string, project_root: string, extra: Partial<SessionInfo> = {}): SessionInfo => ({
    id,
    kind: "web",
    project_root,
    entry_file: `${project_root}/index.html`,
    port: 5173,
    ready: true,
    ...extra,
  });
  const sessions: SessionInfo[] = [
    { id: "w1", kind: "world", world_dir: "webapp", port: 4000, ready: true },
    web("p1", "webapp", { spectator_token: "t" }),
    web("p2", "", { port: 5174 }),
  ];
  it.each([
    [
      "the project's preview, opening the top page",
      "webapp",
      "/",
      { id: "p1", kind: "web", port: 5173, spectator_token: "t", ready: true, entry_path: undefined },
    ],
    [
      "another page of the project opens on the same server",
      "webapp",
      "/docs/My%20Page.html",
      { id: "p1", kind: "web", port: 5173, spectator_token: "t", ready: true, entry_path: "docs/My%20Page.html" },
    ],
    [
      "the project at the app root",
      "",
      "/",
      { id: "p2", kind: "web", port: 5174, spectator_token: undefined, ready: true, entry_path: undefined },
    ],
    ["none for a project without one, whatever else runs in its folder", "other", "/", null],
  ])("%s", (_name, root, entry, expected) => {
    expect(runningPreview(sessions, root, entry)).toEqual(expected);
  });
});
