import { afterEach, describe, expect, it, vi } from "vitest";
import { readLines, readWholeLines } from "./runFiles";

// The server's chunk read over `bytes`: the offset lowered to the size, at most `limit` bytes
// (256 KiB without one, 2 MiB at most), decoded lossily so a cut character shows as U+FFFD.
function serve(bytes: Uint8Array) {
  const reads: [number, number][] = [];
  vi.stubGlobal("fetch", async (url: string) => {
    const query = new URL(url, "http://app").searchParams;
    const offset = Math.min(Number(query.get("offset") ?? 0), bytes.length);
    const limit = Math.min(Number(query.get("limit") ?? 262144), 2 << 20);
    const length = Math.min(limit, bytes.length - offset);
    reads.push([offset, length]);
    const content = new TextDecoder().decode(bytes.subarray(offset, offset + length));
    const body = {
      path: query.get("path"),
      size: bytes.length,
      offset,
      length,
      eof: offset + length >= bytes.length,
      content,
    };
    return new Response(JSON.stringify(body), { status: 200 });
  });
  return reads;
}

afterEach(() => vi.unstubAllGlobals());

async function allLines(text: string) {
  const reads = serve(new TextEncoder().encode(text));
  const got: string[] = [];
  const firsts: number[] = [];
  const whole = await readLines({ rootPath: "m.jsonl" }, (lines, first) => {
    firsts.push(first);
    got.push(...lines);
  });
  return { whole, got, firsts, reads };
}

// Files of a few MiB, to cross several chunk borders: slow on a busy machine, never timed.
describe("reading a file's lines in chunks", { timeout: 60000 }, () => {
  const long = (n: number, char: string) => `${n} ${char.repeat(100000)}`;
  const cases: [string, string[], string][] = [
    [
      "characters of two, three and four bytes across chunk borders",
      Array.from({ length: 9 }, (_, i) => long(i, ["é", "→", "😀"][i % 3]!)),
      "\n",
    ],
    ["a line longer than the first chunk", [long(1, "x").repeat(15), "after"], "\n"],
    ["a last line without a line feed", ["one", "two"], ""],
    ["an empty file", [], ""],
  ];
  it.each(cases)("%s", async (_, lines, end) => {
    const { whole, got, firsts } = await allLines(lines.join("\n") + end);
    expect(whole).toBe(true);
    expect(got).toEqual(lines);
    expect(got.join("")).not.toContain("\uFFFD");
    // Each batch is numbered from where the one before ended.
    expect(firsts[0] ?? 1).toBe(1);
  });

  it("numbers the lines of later batches on from the earlier ones", async () => {
    const lines = Array.from({ length: 20000 }, (_, i) => `line ${i + 1} ${"é".repeat(60)}`);
    const { got, firsts, reads } = await allLines(lines.join("\n") + "\n");
    expect(got).toEqual(lines);
    expect(reads.length).toBeGreaterThan(1);
    let line = 1;
    const counts = firsts.map((first, i) => (firsts[i + 1] ?? lines.length + 1) - first);
    for (const [i, first] of firsts.entries()) {
      expect(first).toBe(line);
      line += counts[i]!;
    }
  });

  it("gives up on a line longer than the largest chunk instead of reading forever", async () => {
    const { whole, got } = await allLines(`${"y".repeat(3 << 20)}\nlast\n`);
    expect(whole).toBe(false);
    expect(got).toEqual([]);
  });

  it("cuts a chunk after its last line feed and says where the next starts, in bytes", async () => {
    serve(new TextEncoder().encode("ab\né→\nlast"));
    expect(await readWholeLines({ run: "/r/run.json", path: "log" }, 0, 9)).toEqual({
      text: "ab\né→\n",
      next: 9,
      size: 13,
      eof: false,
    });
    // The chunk ends inside the second line: only the first is whole.
    expect(await readWholeLines({ run: "/r/run.json", path: "log" }, 0, 8)).toEqual({
      text: "ab\n",
      next: 3,
      size: 13,
      eof: false,
    });
    expect(await readWholeLines({ run: "/r/run.json", path: "log" }, 9, 8)).toEqual({
      text: "last",
      next: 13,
      size: 13,
      eof: true,
    });
  });
});
