// Writes the avatar model, a small binary glTF 2.0 file made of low-poly boxes: a root "player"
// with the nodes "body", "head", "arm_left" and "arm_right" the emotes turn. The bytes depend on
// nothing but this file, so two builds give the same model; the file is written only when its
// bytes differ, so an unchanged model never makes the build run again.
//   node tools/make-avatar.mjs [out]   (default src/assets/player.glb beside this folder)
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const kDefaultOut = join(dirname(fileURLToPath(import.meta.url)), "..", "src", "assets", "player.glb");

// A unit cube centred on the origin: 24 vertices (flat normals per face), 36 indices.
function cube() {
  // prettier-ignore
  const faces = [
    [[1, 0, 0], [0, 1, 0], [0, 0, 1]],
    [[-1, 0, 0], [0, 1, 0], [0, 0, -1]],
    [[0, 1, 0], [0, 0, 1], [1, 0, 0]],
    [[0, -1, 0], [0, 0, -1], [1, 0, 0]],
    [[0, 0, 1], [1, 0, 0], [0, 1, 0]],
    [[0, 0, -1], [-1, 0, 0], [0, 1, 0]],
  ];
  const positions = [];
  const normals = [];
  const indices = [];
  for (const [normal, u, v] of faces) {
    const base = positions.length / 3;
    for (const [a, b] of [
      [-1, -1],
      [1, -1],
      [1, 1],
      [-1, 1],
    ]) {
      for (let i = 0; i < 3; i++) positions.push(0.5 * (normal[i] + a * u[i] + b * v[i]));
      normals.push(...normal);
    }
    indices.push(base, base + 1, base + 2, base, base + 2, base + 3);
  }
  return { positions, normals, indices };
}

// The glTF document and its binary buffer.
export function makeAvatar() {
  const { positions, normals, indices } = cube();
  const positionBytes = Buffer.from(new Float32Array(positions).buffer);
  const normalBytes = Buffer.from(new Float32Array(normals).buffer);
  const indexBytes = Buffer.from(new Uint16Array(indices).buffer);
  const bin = Buffer.concat([positionBytes, normalBytes, indexBytes, Buffer.alloc((4 - (indexBytes.length % 4)) % 4)]);
  const gltf = {
    asset: { version: "2.0", generator: "zorvane make-avatar" },
    scene: 0,
    scenes: [{ name: "avatar", nodes: [0] }],
    nodes: [
      { name: "player", children: [1, 2, 3, 5] },
      { name: "body", mesh: 0, translation: [0, 0.55, 0], scale: [0.5, 0.7, 0.3] },
      { name: "head", mesh: 1, translation: [0, 1.15, 0], scale: [0.4, 0.4, 0.4] },
      // Each arm turns about its shoulder; the sleeve hangs below it.
      { name: "arm_left", translation: [-0.36, 0.88, 0], children: [4] },
      { name: "sleeve_left", mesh: 2, translation: [0, -0.3, 0], scale: [0.14, 0.6, 0.14] },
      { name: "arm_right", translation: [0.36, 0.88, 0], children: [6] },
      { name: "sleeve_right", mesh: 2, translation: [0, -0.3, 0], scale: [0.14, 0.6, 0.14] },
    ],
    meshes: [0, 1, 2].map((material, index) => ({
      name: ["body", "head", "arm"][index],
      primitives: [{ attributes: { POSITION: 0, NORMAL: 1 }, indices: 2, material }],
    })),
    materials: [
      {
        name: "coat",
        pbrMetallicRoughness: { baseColorFactor: [0.16, 0.4, 0.85, 1], metallicFactor: 0, roughnessFactor: 0.8 },
      },
      {
        name: "face",
        pbrMetallicRoughness: { baseColorFactor: [0.96, 0.8, 0.62, 1], metallicFactor: 0, roughnessFactor: 0.9 },
      },
      {
        name: "sleeve",
        pbrMetallicRoughness: { baseColorFactor: [0.12, 0.3, 0.66, 1], metallicFactor: 0, roughnessFactor: 0.8 },
      },
    ],
    accessors: [
      { bufferView: 0, componentType: 5126, count: 24, type: "VEC3", min: [-0.5, -0.5, -0.5], max: [0.5, 0.5, 0.5] },
      { bufferView: 1, componentType: 5126, count: 24, type: "VEC3" },
      { bufferView: 2, componentType: 5123, count: 36, type: "SCALAR" },
    ],
    bufferViews: [
      { buffer: 0, byteOffset: 0, byteLength: positionBytes.length, target: 34962 },
      { buffer: 0, byteOffset: positionBytes.length, byteLength: normalBytes.length, target: 34962 },
      {
        buffer: 0,
        byteOffset: positionBytes.length + normalBytes.length,
        byteLength: indexBytes.length,
        target: 34963,
      },
    ],
    buffers: [{ byteLength: bin.length }],
  };
  const text = Buffer.from(JSON.stringify(gltf), "utf8");
  const json = Buffer.concat([text, Buffer.alloc((4 - (text.length % 4)) % 4, 0x20)]);
  const header = Buffer.alloc(12);
  header.writeUInt32LE(0x46546c67, 0); // "glTF"
  header.writeUInt32LE(2, 4);
  header.writeUInt32LE(12 + 8 + json.length + 8 + bin.length, 8);
  const chunk = (type, body) => {
    const head = Buffer.alloc(8);
    head.writeUInt32LE(body.length, 0);
    head.writeUInt32LE(type, 4);
    return Buffer.concat([head, body]);
  };
  return Buffer.concat([header, chunk(0x4e4f534a, json), chunk(0x004e4942, bin)]);
}

// Writes the model to `out` unless it already holds these bytes; whether it wrote.
export function writeAvatar(out = kDefaultOut) {
  const bytes = makeAvatar();
  let current = null;
  try {
    current = readFileSync(out);
  } catch {
    current = null;
  }
  if (current && current.equals(bytes)) return false;
  mkdirSync(dirname(out), { recursive: true });
  writeFileSync(out, bytes);
  return true;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) writeAvatar(process.argv[2] ?? kDefaultOut);
