import { mkdtempSync, readFileSync, rmSync, statSync, utimesSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { makeAvatar, writeAvatar } from "./make-avatar.mjs";

// The two chunks of a binary glTF file, read by the format's own layout.
function chunks(bytes) {
  expect(bytes.readUInt32LE(0)).toBe(0x46546c67);
  expect(bytes.readUInt32LE(4)).toBe(2);
  expect(bytes.readUInt32LE(8)).toBe(bytes.length);
  const jsonLength = bytes.readUInt32LE(12);
  expect(bytes.readUInt32LE(16)).toBe(0x4e4f534a);
  const json = JSON.parse(bytes.subarray(20, 20 + jsonLength).toString("utf8"));
  const binAt = 20 + jsonLength;
  expect(bytes.readUInt32LE(binAt + 4)).toBe(0x004e4942);
  const bin = bytes.subarray(binAt + 8, binAt + 8 + bytes.readUInt32LE(binAt));
  expect(binAt + 8 + bin.length).toBe(bytes.length);
  return { json, bin };
}

describe("the avatar model", () => {
  it("is the same bytes every time", () => {
    expect(makeAvatar().equals(makeAvatar())).toBe(true);
  });

  it("is a well-formed glTF 2.0 binary with the nodes the emotes turn", () => {
    const { json, bin } = chunks(makeAvatar());
    expect(json.asset.version).toBe("2.0");
    const names = json.nodes.map((node) => node.name);
    expect(names).toEqual(expect.arrayContaining(["player", "head", "body", "arm_left", "arm_right"]));
    expect(json.buffers[0].byteLength).toBe(bin.length);
    const sizes = { VEC3: 12, SCALAR: 2 };
    for (const accessor of json.accessors) {
      const view = json.bufferViews[accessor.bufferView];
      expect(accessor.count * sizes[accessor.type]).toBe(view.byteLength);
      expect(view.byteOffset + view.byteLength).toBeLessThanOrEqual(bin.length);
    }
    // Every node reached from the scene once, and every index names a vertex.
    const seen = [];
    const walk = (index) => {
      seen.push(index);
      for (const child of json.nodes[index].children ?? []) walk(child);
    };
    json.scenes[0].nodes.forEach(walk);
    expect([...seen].sort()).toEqual(json.nodes.map((_, index) => index));
    const indices = json.bufferViews[2];
    const vertices = json.accessors[0].count;
    for (let at = indices.byteOffset; at < indices.byteOffset + indices.byteLength; at += 2) {
      expect(bin.readUInt16LE(at)).toBeLessThan(vertices);
    }
  });

  it("is written only when the file holds other bytes", () => {
    const dir = mkdtempSync(join(tmpdir(), "avatar-"));
    try {
      const out = join(dir, "assets", "player.glb");
      expect(writeAvatar(out)).toBe(true);
      expect(readFileSync(out).equals(makeAvatar())).toBe(true);
      utimesSync(out, 1000, 1000);
      expect(writeAvatar(out)).toBe(false);
      expect(statSync(out).mtimeMs).toBe(1000 * 1000);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
