import { describe, expect, it } from "vitest";
import { defuse, safeHref, workspaceImageSource } from "./safeContent";

describe("links in workspace documents", () => {
  it.each([
    ["https://example.test/a?b#c", "https://example.test/a?b#c"],
    ["  http://127.0.0.1:8/x  ", "http://127.0.0.1:8/x"],
    ["mailto:someone@example.test", "mailto:someone@example.test"],
    ["#section-2", "#section-2"],
    ["javascript:alert(1)", null],
    ["JaVaScRiPt:alert(1)", null],
    [" javascript:alert(1)", null],
    ["java\tscript:alert(1)", null],
    ["data:text/html,<script>alert(1)</script>", null],
    ["vbscript:msgbox(1)", null],
    ["file:///etc/passwd", null],
    ["/api/fs/entry?path=x", null],
    ["../other.md", null],
    ["//elsewhere.test/x", null],
  ])("%s → %s", (href, expected) => {
    expect(safeHref(href)).toBe(expected);
  });
});

describe("images in workspace documents", () => {
  it.each([
    ["pic.png", "docs", "/api/fs/raw?path=docs%2Fpic.png"],
    ["./img/a b.svg", "docs", "/api/fs/raw?path=docs%2Fimg%2Fa+b.svg"],
    ["../top.png?x=1", "docs/sub", "/api/fs/raw?path=docs%2Ftop.png"],
    ["/at-root.png", "docs", "/api/fs/raw?path=at-root.png"],
    ["img%2Fx.png", "", "/api/fs/raw?path=img%2Fx.png"],
    ["../../out.png", "docs", null],
    ["https://elsewhere.test/x.png", "docs", null],
    ["//elsewhere.test/x.png", "docs", null],
    ["data:image/svg+xml,<svg onload=alert(1)>", "docs", null],
    ["javascript:alert(1)", "docs", null],
    ["%E0%A4%A", "docs", null],
    ["", "docs", null],
  ])("%s in %s → %s", (src, folder, expected) => {
    expect(workspaceImageSource(src, folder)).toBe(expected);
  });
});

describe("markup renamed before it is parsed", () => {
  it.each([
    ['<img src="a.png" onerror="x()">', '<img src="a.png" data-x-onerror="x()">'],
    ["<img/onload=x()>", "<img/data-x-onload=x()>"],
    [
      "<p style='color:red' ONCLICK = 'x'>on=text stays</p>",
      "<p data-x-style='color:red' data-x-ONCLICK = 'x'>on=text stays</p>",
    ],
    ["<style>p{}</style>", "<x-style>p{}</x-style>"],
    ['<a title="online" data-on=1>', '<a title="online" data-on=1>'],
  ])("%s", (html, expected) => {
    expect(defuse(html)).toBe(expected);
  });
});
