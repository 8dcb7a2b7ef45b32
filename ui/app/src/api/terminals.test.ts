import { describe, expect, it } from "vitest";
import { runtimeName } from "./terminals";

describe("runtime names", () => {
  it.each([
    ["a given title", { runtime_id: "0f3c9a7e-1111-4222-8333-444455556666", title: "builds" }, "builds"],
    [
      "the default title, with the short id",
      { runtime_id: "0f3c9a7e-1111-4222-8333-444455556666", title: "Terminal" },
      "Terminal 0f3c9a7e",
    ],
    ["an empty title, as the default", { runtime_id: "ab12", title: " " }, "Terminal ab12"],
  ])("%s", (_case, runtime, name) => {
    expect(runtimeName(runtime)).toBe(name);
  });
});
