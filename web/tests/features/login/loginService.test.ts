import { request } from "node:http";
import { createServer, type Socket } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { LoginService } from "@/features/login/api/LoginService";
import { startFakeBackend, type FakeBackend } from "../../support/fakeBackend";

let backend: FakeBackend;
let service: LoginService;
const good = { username: "jane-doe", password: "secret1" };

beforeAll(async () => {
  backend = await startFakeBackend();
  service = new LoginService(backend.url, async () => "1.0.0");
});
afterAll(() => backend?.stop());

const failure = (eventId: string, password = good.password) =>
  service.generateToken({ eventId, username: good.username, password }).then(
    () => "(accepted)",
    (e: Error) => e.message,
  );

describe("backend sign-in", () => {
  it("posts the form and the version as JSON to the event's sign-in path", async () => {
    const reply = await service.generateToken({ eventId: "100", ...good });
    expect(reply.success).toBe(true);
    expect(reply.result.accessKeyId).toBe("AKID-upload");
    expect(reply.event_info?.event_name).toBe("Harbour Wedding");
    const seen = (await backend.requests()).at(-1)!;
    expect(seen.path).toBe("/api/v1/client/events/cloudflare-token/100/uploader-login");
    expect(seen.headers["Content-Type"]).toBe("application/json");
    expect(seen.body).toBe('{"username":"jane-doe","password":"secret1","appVersion":"1.0.0"}');
  });

  it.each([
    ["a 401 with a JSON message", "100", "wrong-pw", "Invalid credentials"],
    ["a 500 with an empty body", "500", good.password, "Request failed (500)"],
    ["a 502 whose JSON body does not parse", "502", good.password, "Request failed (502)"],
    ["a 403 with a plain-text body", "403", good.password, "Forbidden"],
    ["a 200 with success false", "201", good.password, "Event closed"],
  ])("%s shows %j", async (_what, eventId, password, text) => {
    expect(await failure(eventId, password)).toBe(text);
  });

  it("shows a reply without result as indented JSON with its credentials masked", async () => {
    const text = await failure("202");
    expect(text.startsWith('{\n  "success": true,')).toBe(true);
    expect(text).toContain('"bucket": "event-raw"');
    expect(text).toContain('"token": "***"');
    expect(text).not.toMatch(/AKID|SECRET|TOKEN-/);
  });

  it("fails with the network error's own text when the backend is gone", async () => {
    const gone = new LoginService("http://127.0.0.1:1", async () => "1.0.0");
    const text = await gone.generateToken({ eventId: "100", ...good }).catch((e: Error) => e.message);
    expect(text).toBeTruthy();
    expect(text).not.toContain("secret1");
  });

  it("gives up on a backend that takes the connection and never answers", async () => {
    const held: Socket[] = [];
    const silent = createServer((socket) => held.push(socket));
    await new Promise<void>((resolve) => silent.listen(0, "127.0.0.1", resolve));
    const { port } = silent.address() as { port: number };
    try {
      const waiting = new LoginService(`http://127.0.0.1:${port}`, async () => "1.0.0", 300);
      const text = await waiting.generateToken({ eventId: "100", ...good }).catch((e: Error) => e.message);
      expect(text).toBe("The backend did not answer within 0.3 s");
      expect(held.length).toBeGreaterThan(0); // the connection was taken, not refused
    } finally {
      held.forEach((socket) => socket.destroy());
      await new Promise((resolve) => silent.close(resolve));
    }
  });

  it("fails with the version query's text", async () => {
    const broken = new LoginService(backend.url, async () => {
      throw new Error("Command plugin:app|version not allowed by ACL");
    });
    await expect(broken.generateToken({ eventId: "100", ...good })).rejects.toThrow("not allowed by ACL");
  });

  it("admits the page's origin in the preflight and no other", async () => {
    const preflight = (origin: string) =>
      new Promise<Record<string, string | string[] | undefined>>((resolve, reject) => {
        const url = new URL("/api/v1/client/events/cloudflare-token/100/uploader-login", backend.url);
        const req = request(url, {
          method: "OPTIONS",
          headers: { Origin: origin, "Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": "content-type" },
        });
        req.on("response", (res) => {
          res.resume();
          resolve(res.headers);
        });
        req.on("error", reject);
        req.end();
      });
    const ours = await preflight("app://localhost");
    expect(ours["access-control-allow-origin"]).toBe("app://localhost");
    expect(String(ours["access-control-allow-headers"]).toLowerCase()).toContain("content-type");
    expect((await preflight("https://elsewhere.example"))["access-control-allow-origin"]).toBeUndefined();
  });
});
