// Starts the fake backend (tests/fakes/backend.py) on a free loopback port for one test file.
import { spawn, type ChildProcess } from "node:child_process";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const SCRIPT = resolve(dirname(fileURLToPath(import.meta.url)), "../../../tests/fakes/backend.py");

export interface FakeBackend {
  url: string;
  requests(): Promise<Array<{ method: string; path: string; headers: Record<string, string>; body: string }>>;
  stop(): Promise<void>;
}

export function startFakeBackend(): Promise<FakeBackend> {
  const child: ChildProcess = spawn("python3", [SCRIPT, "--port", "0"], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => {
      child.kill();
      reject(new Error("fake backend did not start"));
    }, 10000);
    child.once("error", reject);
    child.stdout!.on("data", (chunk: Buffer) => {
      out += chunk.toString();
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (!m) return;
      clearTimeout(timer);
      const url = m[1];
      resolve({
        url,
        requests: async () => (await fetch(`${url}/__requests`)).json(),
        stop: () =>
          new Promise<void>((done) => {
            if (child.exitCode !== null) return done();
            child.once("exit", () => done());
            child.kill();
          }),
      });
    });
  });
}
