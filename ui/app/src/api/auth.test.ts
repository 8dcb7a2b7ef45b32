import { describe, expect, it } from "vitest";
import { accountFailure } from "./auth";

describe("an account failure in words", () => {
  it.each([
    [
      "Failed to connect to 127.0.0.1 port 9 after 0 ms: Connection refused",
      "The hosted service did not answer at 127.0.0.1, port 9: nothing there accepted the connection.",
    ],
    [
      "Could not resolve host: control.example",
      "The hosted service's address control.example was not found (the name did not resolve).",
    ],
    ["Connection timed out after 10001 milliseconds", "The hosted service did not answer in time."],
    [
      "HTTP status 503 Service Unavailable for url (http://127.0.0.1:9/v1/auth/config)",
      "The hosted service refused the request (HTTP 503).",
    ],
    [
      "error decoding response body: expected value",
      "The hosted service answered with something this app cannot read.",
    ],
    ["Recv failure: Connection reset by peer", "The connection to the hosted service broke off."],
    [
      "failed while waiting for WorkOS sign-in: Failed to connect to localhost port 4 after 1 ms: Connection refused",
      "The sign-in provider did not answer at localhost, port 4: nothing there accepted the connection.",
    ],
    [
      "SSL certificate problem: self-signed certificate",
      "A secure connection to the hosted service could not be set up.",
    ],
  ])("%s", (text, words) => {
    expect(accountFailure(text)).toEqual({ words, detail: text });
  });

  it("keeps the app's own words as they are, with no detail", () => {
    expect(accountFailure("already signed in")).toEqual({ words: "already signed in", detail: null });
  });
});
