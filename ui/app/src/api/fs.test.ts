import { describe, expect, it } from "vitest";
import { type PreviewInfo, previewLink } from "./fs";

const info = (extra: Partial<PreviewInfo> = {}): PreviewInfo => ({ id: "AbC123", kind: "web", port: 5173, ready: true, ...extra });
const at = (hostname: string, port = "8080", protocol = "http:") => ({ protocol, hostname, port });

describe("a preview's link", () => {
  it.each([
    ["by name: the id's host on the app's port", info(), at("localhost"), "http://abc123.localhost:8080/"],
    ["the entry path and the spectator token", info({ entry_path: "docs/My%20Page.html", spectator_token: "t k" }), at("localhost"), "http://abc123.localhost:8080/docs/My%20Page.html?spectator_token=t+k"],
    ["by an IPv4 literal: the dev server's own port", info(), at("127.0.0.1"), "http://127.0.0.1:5173/"],
    ["by an IPv6 literal", info(), at("[::1]"), "http://[::1]:5173/"],
    ["an https page on the default port", info(), at("localhost", "", "https:"), "https://abc123.localhost/"],
  ])("%s", (_name, preview, location, expected) => {
    expect(previewLink(preview, location)).toBe(expected);
  });
});
