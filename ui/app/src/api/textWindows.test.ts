import { describe, expect, it } from "vitest";
import type { FileWindow } from "./fs";
import { joinWindow, type TextWindows, utf8Length } from "./textWindows";

// The server's window of `bytes` (a UTF-8 file) from `offset`, `limit` bytes long, decoded
// lossily as it does.
function serve(bytes: Uint8Array, offset: number, limit: number, revision = "r1"): FileWindow {
  const start = Math.min(offset, bytes.length);
  const length = Math.min(bytes.length - start, limit);
  const content = new TextDecoder("utf-8").decode(bytes.subarray(start, start + length));
  return {
    path: "f",
    size: bytes.length,
    offset: start,
    length,
    eof: start + length >= bytes.length,
    content,
    revision,
  };
}

function readAll(bytes: Uint8Array, limit: number): TextWindows {
  let sofar: TextWindows | null = null;
  for (let i = 0; i < 100 && !sofar?.eof; i++) {
    const joined = joinWindow(sofar, serve(bytes, sofar?.next ?? 0, limit));
    if (joined === "changed") throw new Error("changed");
    sofar = joined;
  }
  return sofar!;
}

const utf8 = (text: string) => new TextEncoder().encode(text);

describe("reading a text file window by window", () => {
  it.each([
    ["plain ASCII", "hello world, the file", 4],
    ["two-byte characters cut at every edge", "ééééééé-ü-ö", 5],
    ["three-byte characters cut at every edge", "日本語のテキストです", 4],
    ["four-byte characters cut at every edge", "a😀b😀😀c", 5],
    ["a four-byte character cut after three bytes", "a😀b", 4],
    ["an empty file", "", 4],
  ])("%s joins to the whole text", (_name, text, limit) => {
    const read = readAll(utf8(text), limit);
    expect(read.text).toBe(text);
    expect(read.utf8).toBe(true);
    expect(read.eof).toBe(true);
    expect(read.next).toBe(utf8Length(text));
  });

  it.each([
    ["single bad bytes", [0x61, 0xff, 0x62, 0xfe, 0x63, 0x64, 0x65, 0x66]],
    [
      "a cut four-byte sequence inside the text, as long as its replacement",
      [0x61, 0xf0, 0x9f, 0x98, 0x41, 0x42, 0x43, 0x44],
    ],
    ["U+FFFD itself, which reads the same", [...new TextEncoder().encode("x\uFFFDy")]],
  ])("%s: read to the end and marked not to be saved", (_name, raw) => {
    const bytes = new Uint8Array(raw);
    const read = readAll(bytes, 4);
    expect(read.utf8).toBe(false);
    expect(read.eof).toBe(true);
    expect(read.next).toBe(bytes.length);
  });

  it("a window of another revision says the file changed", () => {
    const bytes = utf8("abcdef");
    const first = joinWindow(null, serve(bytes, 0, 3));
    expect(first).not.toBe("changed");
    expect(joinWindow(first as TextWindows, serve(bytes, 3, 3, "r2"))).toBe("changed");
  });
});
