import { deployment } from "@/lib/deployment";
import { errorText, getVersion } from "@/lib/native";
import { maskSecrets, maskSecretsInText } from "@/lib/redact";
import type { UploaderLoginReply } from "@/types";
import type { LoginForm } from "../state/validation";

const nonEmpty = (value: unknown): value is string => typeof value === "string" && value.trim() !== "";

/** How long the sign-in waits for the backend's whole answer before it gives up. */
export const SIGN_IN_TIMEOUT_MS = 30_000;

/** The backend's sign-in for uploaders. Nothing of the request or the reply is logged. */
export class LoginService {
  /** `backendBaseUrl` defaults to the deployment's backend, read at each request. */
  constructor(
    private readonly backendBaseUrl?: string,
    private readonly version: () => Promise<string> = getVersion,
    private readonly timeoutMs: number = SIGN_IN_TIMEOUT_MS,
  ) {}

  get baseUrl(): string {
    const base = this.backendBaseUrl ?? deployment.backendBaseUrl;
    return `${base.replace(/\/+$/, "")}/api/v1/client/events/cloudflare-token`;
  }

  async generateToken({ eventId, username, password }: LoginForm): Promise<UploaderLoginReply> {
    // A backend that takes the connection and never answers would otherwise leave the form
    // disabled for good: the request and the reading of its answer give up together.
    const abort = new AbortController();
    let timer: ReturnType<typeof setTimeout> | undefined;
    try {
      const appVersion = await this.version();
      timer = setTimeout(() => abort.abort(), this.timeoutMs);
      const response = await fetch(`${this.baseUrl}/${eventId}/uploader-login`, {
        method: "POST",
        credentials: "omit",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ username, password, appVersion }),
        signal: abort.signal,
      });
      if (!response.ok) throw new Error(await this.extractErrorMessage(response));
      const body: unknown = await response.json();
      const reply = body as Partial<UploaderLoginReply> | null;
      if (!reply || typeof reply !== "object" || reply.success !== true || !reply.result) {
        if (reply && typeof reply === "object" && nonEmpty(reply.message)) throw new Error(reply.message.trim());
        if (typeof body === "string") throw new Error(maskSecretsInText(body));
        throw new Error(JSON.stringify(maskSecrets(body), null, 2));
      }
      return reply as UploaderLoginReply;
    } catch (error) {
      if (abort.signal.aborted) {
        throw new Error(`The backend did not answer within ${this.timeoutMs / 1000} s`);
      }
      const text = error instanceof Error || typeof error === "string" ? errorText(error) : "";
      throw new Error(text || "Request failed unexpectedly");
    } finally {
      clearTimeout(timer);
    }
  }

  async extractErrorMessage(response: Response): Promise<string> {
    const fallback = `Request failed (${response.status})`;
    try {
      if ((response.headers.get("content-type") ?? "").includes("application/json")) {
        const body = (await response.json()) as { message?: unknown; error?: unknown } | null;
        if (nonEmpty(body?.message)) return maskSecretsInText(body.message.trim());
        if (nonEmpty(body?.error)) return maskSecretsInText(body.error.trim());
        return fallback;
      }
      const text = (await response.text()).trim();
      return text ? maskSecretsInText(text) : fallback;
    } catch {
      return fallback;
    }
  }
}

export const loginService = new LoginService();
