import { getJson } from "../api/http";

// A `three_scene` file (three.js's Object3D.toJSON output) as the scene viewer takes it.

export const kWindowBytes = 1 << 20;
export const kSceneLimit = 64 << 20;

interface FileWindow {
  size: number;
  offset: number;
  length: number;
  eof: boolean;
  content: string;
}

// The whole file through /api/fs/file windows; a file larger than the viewer takes is refused
// before its first byte is read.
export async function readSceneText(
  path: string,
  read: (path: string, offset: number) => Promise<FileWindow> = (p, offset) =>
    getJson<FileWindow>(`/api/fs/file?path=${encodeURIComponent(p)}&offset=${offset}&limit=${kWindowBytes}`),
): Promise<string> {
  let text = "";
  for (let offset = 0; ;) {
    const window = await read(path, offset);
    if (window.size > kSceneLimit) throw new Error(`scene file is larger than ${kSceneLimit >> 20} MiB`);
    text += window.content;
    offset = window.offset + window.length;
    if (window.eof || window.length === 0) return text;
  }
}

// Images in the file may name any URL, and three.js would fetch it: only pictures carried in the
// file itself (data:image/...) stay; the others are dropped with the textures that use them.
export function confineScene(scene: unknown): unknown {
  if (typeof scene !== "object" || scene === null) throw new Error("scene file is not a three.js object");
  const copy = { ...(scene as Record<string, unknown>) };
  const images = Array.isArray(copy.images) ? (copy.images as Record<string, unknown>[]) : [];
  const inline = (url: unknown) => typeof url === "string" && /^data:image\//i.test(url);
  const kept = images.filter((image) => {
    const url = image?.url;
    return Array.isArray(url) ? url.every(inline) : inline(url);
  });
  const keptIds = new Set(kept.map((image) => image.uuid));
  copy.images = kept;
  if (Array.isArray(copy.textures)) {
    copy.textures = (copy.textures as Record<string, unknown>[]).filter((texture) => keptIds.has(texture?.image));
  }
  return copy;
}
