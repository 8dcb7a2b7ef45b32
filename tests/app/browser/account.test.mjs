// Account against the real app and stand-ins for the hosted service (plain HTTP on loopback) and
// the identity provider (TLS with a certificate made here): sign in with the code and link while
// the page polls, the email, connections and a command, sign out; a non-loopback app's refusal
// is shown in its own words; a hosted service that does not answer is named in words, with the
// HTTP client's text only as the detail below.
//   node account.test.mjs ZORVANE_BIN SCREENSHOT_DIR
import { spawnSync } from "node:child_process";
import { createServer as createHttp } from "node:http";
import { createServer as createHttps } from "node:https";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, expectAccessible, expectClean, main, screens, World } from "./harness.mjs";

const [zorvane, shots] = process.argv.slice(2);

const listen = (server) =>
  new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));

const json = (response, status, body) => {
  response.writeHead(status, { "Content-Type": "application/json" });
  response.end(JSON.stringify(body));
};

await main("browser account", async (worlds) => {
  const certs = mkdtempSync(join(tmpdir(), "zorvane-account-tls-"));
  const made = spawnSync("openssl", [
    "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
    "-addext", "subjectAltName=DNS:localhost", "-keyout", join(certs, "key.pem"), "-out", join(certs, "cert.pem"),
  ], { encoding: "utf8" });
  check(made.status === 0, `openssl: ${made.stderr}`);

  // The identity provider: the device code at once, the tokens once the page has asked twice.
  let tokenPolls = 0;
  const identity = createHttps({ key: readFileSync(join(certs, "key.pem")), cert: readFileSync(join(certs, "cert.pem")) }, (request, response) => {
    request.resume();
    request.on("end", () => {
      if (request.url === "/user_management/authorize/device") {
        return json(response, 200, {
          device_code: "dev-1",
          user_code: "ABCD-EFGH",
          verification_uri: "https://localhost/activate",
          verification_uri_complete: "https://localhost/activate?user_code=ABCD-EFGH",
          expires_in: 600,
          interval: 1,
        });
      }
      if (request.url === "/user_management/authenticate") {
        tokenPolls += 1;
        if (tokenPolls < 3) return json(response, 400, { error: "authorization_pending" });
        return json(response, 200, { access_token: "user-access", refresh_token: "user-refresh", user: { id: "u1", email: "ada@example.test" } });
      }
      json(response, 404, { error: "no such route" });
    });
  });
  const identityPort = await listen(identity);

  // The hosted service: its configuration, one machine, and its answer to a command.
  const commands = [];
  const service = createHttp((request, response) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      if (request.url === "/v1/auth/config") return json(response, 200, { workos_client_id: "client_1" });
      if (request.headers.authorization !== "Bearer user-access") return json(response, 401, { error: "who are you" });
      if (request.method === "GET" && request.url === "/v1/instances") {
        return json(response, 200, [
          { connection_id: "desk", label: "Desk machine", daemon_version: "0.1.3", capabilities: [], connected: true, last_seen_ms: 1790000000000 },
        ]);
      }
      if (request.method === "POST" && request.url === "/v1/instances/desk/commands") {
        commands.push(JSON.parse(body));
        return json(response, 200, { command_id: "c1", ok: true, message: "refreshed" });
      }
      json(response, 404, { error: "no such route" });
    });
  });
  const servicePort = await listen(service);

  try {
    const world = new World("account", {
      SSL_CERT_FILE: join(certs, "cert.pem"),
      ZORVANE_TEST_IDENTITY_ORIGIN: `https://localhost:${identityPort}`,
      ZORVANE_CONTROL_URL: `http://127.0.0.1:${servicePort}`,
    });
    worlds.push(world);
    await world.startApp(zorvane);
    await world.launch();

    const visit = await world.page("/account");
    const { page } = visit;
    await page.waitForSelector('[data-session="signed_out"]');
    await page.waitForSelector("text=Sign in to list your machines.");
    await expectAccessible("account, signed out", visit);
    await screens(world, shots, "account-signed-out", "/account", (p) => p.waitForSelector('[data-session="signed_out"]'));

    await page.click("button:has-text(\"Sign in\")");
    await page.waitForSelector('[data-session="pending"]');
    check((await page.textContent("[data-user-code]")) === "ABCD-EFGH", "the code is not shown");
    const link = await page.getAttribute("text=Open the sign-in page", "href");
    const rel = await page.getAttribute("text=Open the sign-in page", "rel");
    check(link === "https://localhost/activate?user_code=ABCD-EFGH" && rel.includes("noopener"), `sign-in link ${link} ${rel}`);
    await expectAccessible("account, pending", visit);

    // The page polls while pending; the provider's tokens sign it in.
    await page.waitForSelector('[data-session="signed_in"]');
    check((await page.textContent('[data-session="signed_in"]')).includes("ada@example.test"), "no email shown");
    await page.waitForSelector('[data-connection="desk"]');
    await page.click('[data-connection="desk"] >> text=Refresh');
    await page.waitForSelector('[data-connection="desk"] >> text=refreshed');
    check(JSON.stringify(commands) === '[{"action":"refresh"}]', `commands sent: ${JSON.stringify(commands)}`);
    await expectAccessible("account, signed in", visit);
    await screens(world, shots, "account-signed-in", "/account", (p) => p.waitForSelector('[data-connection="desk"]'));

    await page.click("button:has-text(\"Sign out\")");
    await page.waitForSelector('[data-session="signed_out"]');
    await page.waitForSelector("text=Sign in to list your machines.");
    expectClean("account", visit);

    // An app that is not bound to loopback refuses sign-in, and the page says so in its words.
    const open = new World("account-open", { ZORVANE_CONTROL_URL: `http://127.0.0.1:${servicePort}` });
    worlds.push(open);
    open.extraArgs = ["--host", "0.0.0.0"];
    await open.startApp(zorvane);
    open.browser = world.browser;
    const refused = await open.page("/account", { expected: (m) => m.text().includes("403") });
    await refused.page.waitForSelector("text=cloud sign-in is available only when the Zorvane app is bound to loopback");

    // No hosted service at the address: the sign-in's failure says so in words.
    const down = new World("account-down", { ZORVANE_CONTROL_URL: "http://127.0.0.1:9" });
    worlds.push(down);
    await down.startApp(zorvane);
    down.browser = world.browser;
    const unreachable = await down.page("/account", { expected: (m) => m.text().includes("502") });
    await unreachable.page.waitForSelector('[data-session="signed_out"]');
    await unreachable.page.click('button:has-text("Sign in")');
    const said = unreachable.page.locator('[role="alert"] p').first();
    await said.waitFor();
    const words = await said.textContent();
    check(
      words === "Sign-in could not start: The hosted service did not answer at 127.0.0.1, port 9: nothing there accepted the connection.",
      `the failure reads ${words}`,
    );
    await unreachable.page.screenshot({ path: join(shots, "account-unreachable-1280x800-light.png") });
    await expectAccessible("account, service down", unreachable);
    down.browser = null;
    open.browser = null;
  } finally {
    identity.close();
    service.close();
    rmSync(certs, { recursive: true, force: true });
  }
});
