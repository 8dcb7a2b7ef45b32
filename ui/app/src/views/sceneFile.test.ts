import { describe, expect, it } from "vitest";
import { confineScene, kSceneLimit, readSceneText } from "./sceneFile";

describe("a scene file's pictures", () => {
  const png = "data:image/png;base64,iVBORw0KGgo=";
  const cases: [string, unknown, string[]][] = [
    ["a picture in the file", png, ["in"]],
    ["a URL elsewhere", "https://example.com/x.png", []],
    ["a path on this server", "/api/fs/raw?path=x.png", []],
    ["a protocol-relative URL", "//example.com/x.png", []],
    ["a data URL that is not a picture", "data:text/html,<script>1</script>", []],
    ["a cube map of pictures", [png, png], ["in"]],
    ["a cube map with one URL", [png, "https://example.com/x.png"], []],
  ];
  it.each(cases)("%s", (_name, url, kept) => {
    const scene = confineScene({
      metadata: { type: "Object", generator: "Object3D.toJSON" },
      images: [{ uuid: "in", url }],
      textures: [{ uuid: "t", image: "in" }],
      object: { type: "Scene" },
    }) as { images: { uuid: string }[]; textures: unknown[] };
    expect(scene.images.map((image) => image.uuid)).toEqual(kept);
    expect(scene.textures).toHaveLength(kept.length);
  });

  it("refuses what is not an object", () => {
    expect(() => confineScene(3)).toThrow("scene file is not a three.js object");
  });
});

describe("reading a scene file", () => {
  it("joins the windows up to the end of the file", async () => {
    const text = '{"object":{"type":"Scene"}}';
    const offsets: number[] = [];
    const read = async (_path: string, offset: number) => {
      offsets.push(offset);
      const length = Math.min(10, text.length - offset);
      return {
        size: text.length,
        offset,
        length,
        eof: offset + length >= text.length,
        content: text.slice(offset, offset + length),
      };
    };
    expect(await readSceneText("s.json", read)).toBe(text);
    expect(offsets).toEqual([0, 10, 20]);
  });

  it("refuses a file larger than it takes", async () => {
    const read = async () => ({ size: kSceneLimit + 1, offset: 0, length: 1, eof: false, content: "{" });
    await expect(readSceneText("big.json", read)).rejects.toThrow("scene file is larger than 64 MiB");
  });
});
