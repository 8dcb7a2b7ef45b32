import { describe, expect, it } from "vitest";
import { distinguishers } from "./sessionNames";

describe("session names", () => {
  it("shows the id's start only beside a name two sessions share", () => {
    const shown = distinguishers([
      { id: "3f2a9c1d-aaaa-4bbb-8ccc-000000000001", name: "root" },
      { id: "77e01b2c-aaaa-4bbb-8ccc-000000000002", name: "root" },
      { id: "0b1c2d3e-aaaa-4bbb-8ccc-000000000003", name: "docs" },
      { id: "9d8c7b6a-aaaa-4bbb-8ccc-000000000004", name: "" },
    ]);
    expect([...shown.values()]).toEqual(["3f2a9c1d", "77e01b2c", "", ""]);
  });
});
