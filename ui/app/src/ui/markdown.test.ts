import { describe, expect, it } from "vitest";
import { renderMarkdown } from "./Markdown";

describe("assistant Markdown", () => {
  it.each([
    ["raw HTML stays text", "<script>alert(1)</script> <b>x</b>", "&lt;script&gt;", ["<script", "<b>"]],
    ["a javascript: link is not a link", "[go](javascript:alert(1))", "[go](javascript:alert(1))", ["<a"]],
    ["a data: link is not a link", "[go](data:text/html,hi)", "[go]", ["<a"]],
    ["an image is never loaded", "![x](https://elsewhere.test/x.png)", "x", ["<img"]],
    [
      "an https link opens apart from this page",
      "[docs](https://example.test/a)",
      '<a href="https://example.test/a" target="_blank" rel="noopener noreferrer">docs</a>',
      [],
    ],
    ["code keeps its text", "`a < b`", "<code>a &lt; b</code>", []],
  ])("%s", (_name, source, contains, absent) => {
    const html = renderMarkdown(source);
    expect(html).toContain(contains);
    for (const text of absent) expect(html).not.toContain(text);
  });
});
