import { describe, expect, it } from "vitest";
import { safeLink } from "./auth";
import { errorMessage } from "./http";

describe("a failed answer's message", () => {
  it.each([
    [
      403,
      "Forbidden",
      '{"error":"cloud sign-in is available only when the Zorvane app is bound to loopback"}',
      "cloud sign-in is available only when the Zorvane app is bound to loopback",
    ],
    [502, "Bad Gateway", '{"error":42}', "502 Bad Gateway"],
    [400, "Bad Request", "invalid JSON body: expected value", "invalid JSON body: expected value"],
    [502, "Bad Gateway", "<html><body>proxy</body></html>", "502 Bad Gateway"],
    [500, "", "", "500"],
  ])("%i %s with %j reads %j", (status, text, body, message) => {
    expect(errorMessage(status, text, body)).toBe(message);
  });
});

describe("a sign-in link", () => {
  it.each([
    ["https://auth.example.test/device?code=AB", "https://auth.example.test/device?code=AB"],
    ["http://127.0.0.1:9/device", "http://127.0.0.1:9/device"],
    ["http://localhost:8080/x", "http://localhost:8080/x"],
    ["http://[::1]:80/x", "http://[::1]/x"],
    ["http://auth.example.test/device", null],
    ["javascript:alert(1)", null],
    ["data:text/html,hi", null],
    ["not a url", null],
  ])("%s is offered as %s", (uri, link) => {
    expect(safeLink(uri)).toBe(link);
  });
});
