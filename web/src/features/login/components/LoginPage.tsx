import { AlertCircle, Calendar, Eye, EyeOff, Loader2, Lock, RotateCcw, User } from "lucide-react";
import { useEffect, useRef, useState, type ChangeEvent, type FormEvent, type KeyboardEvent } from "react";
import { Button } from "@/components/ui/button";
import { Card, CardContent } from "@/components/ui/card";
import { Checkbox } from "@/components/ui/checkbox";
import { Input } from "@/components/ui/input";
import { cn } from "@/lib/cn";
import { deployment } from "@/lib/deployment";
import type { DownloadTokens, R2Config } from "@/types";
import { forgetSignIn, loadRemembered, rememberSignIn } from "../api/rememberMe";
import { useLogin } from "../state/useLogin";
import { filterEventId, filterUsername, validateForm, type FieldErrors, type LoginForm } from "../state/validation";

export type OnAuthComplete = (
  config: R2Config,
  eventId: string,
  eventName: string | undefined,
  eventDate: string | undefined,
  downloadTokens: DownloadTokens | undefined,
) => void;

const EMPTY: LoginForm = { eventId: "", username: "", password: "" };

const FILTERS: Record<keyof LoginForm, (text: string) => string> = {
  eventId: filterEventId,
  username: filterUsername,
  password: (text) => text,
};

function FieldError({ message }: { message?: string }) {
  if (!message) return null;
  return (
    <p className="flex items-center gap-1 text-xs text-red-600">
      <AlertCircle className="size-3" />
      {message}
    </p>
  );
}

/** True for an error text that is a JSON object or list (a reply body shown whole). */
function isJsonBody(text: string): boolean {
  const t = text.trim();
  if (!t.startsWith("{") && !t.startsWith("[")) return false;
  try {
    return typeof JSON.parse(t) === "object";
  } catch {
    return false;
  }
}

export function LoginPage({ onAuthComplete }: { onAuthComplete: OnAuthComplete }) {
  const { loading, error, tokenData, generateToken } = useLogin();
  const [values, setValues] = useState<LoginForm>(EMPTY);
  const [errors, setErrors] = useState<FieldErrors>({});
  const [remember, setRemember] = useState(false);
  const [showPassword, setShowPassword] = useState(false);
  const eventIdRef = useRef<HTMLInputElement>(null);
  const usernameRef = useRef<HTMLInputElement>(null);
  const passwordRef = useRef<HTMLInputElement>(null);
  // The values and the tick as they were when the accepted request was sent.
  const submitted = useRef<{ values: LoginForm; remember: boolean } | null>(null);

  useEffect(() => {
    let live = true;
    eventIdRef.current?.focus();
    loadRemembered().then((stored) => {
      if (!live) return;
      setValues(stored.values);
      setRemember(stored.remember);
    });
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    const sent = submitted.current;
    if (!tokenData || !sent) return;
    submitted.current = null;
    // The local-storage key is written at once; the credential store is not awaited: it may
    // ask the person to unlock or create a keyring, and the sign-in does not wait for that.
    if (sent.remember) void rememberSignIn(sent.values);
    else void forgetSignIn();
    const config: R2Config = {
      endpoint: deployment.objectStoreEndpoint,
      bucket: "temporary-files",
      access_key: tokenData.result.accessKeyId,
      secret_key: tokenData.result.secretAccessKey,
      session_token: tokenData.result.sessionToken,
      folder: sent.values.username,
    };
    onAuthComplete(
      config,
      sent.values.eventId,
      tokenData.event_info?.event_name,
      tokenData.event_info?.event_date,
      tokenData.download_tokens,
    );
  }, [tokenData, onAuthComplete]);

  const change = (field: keyof LoginForm) => (event: ChangeEvent<HTMLInputElement>) => {
    const value = FILTERS[field](event.target.value);
    setValues((current) => ({ ...current, [field]: value }));
    setErrors((current) => {
      if (!(field in current)) return current;
      const next = { ...current };
      delete next[field];
      return next;
    });
  };

  const valid =
    Object.keys(validateForm(values)).length === 0 && !!values.eventId && !!values.username && !!values.password;
  const canSubmit = valid && !loading;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (loading) return;
    const found = validateForm(values);
    if (Object.keys(found).length > 0) {
      setErrors(found);
      return;
    }
    const sent = { values, remember };
    submitted.current = sent;
    if (!(await generateToken(values))) submitted.current = null;
  };

  const moveOnEnter = (next: React.RefObject<HTMLInputElement | null>) => (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter") {
      event.preventDefault();
      next.current?.focus();
    }
  };

  const reset = () => {
    setValues(EMPTY);
    setErrors({});
    setRemember(false);
    void forgetSignIn();
    eventIdRef.current?.focus();
  };

  const iconInput = "pl-9";
  const site = deployment.websiteUrl;

  return (
    <div className="flex min-h-screen items-center justify-center bg-gradient-to-br from-slate-50 via-slate-100 to-blue-100 p-4">
      <Card className="w-full max-w-sm" data-testid="login-card">
        <CardContent className="flex flex-col gap-5 p-6">
          <img src="/tessaly_logo.png" alt="Tessaly Labs" className="mx-auto h-16 w-auto" />
          <form className="flex flex-col gap-4" onSubmit={submit} noValidate>
            {error && (
              <div role="alert" className="flex gap-2 rounded-md border border-red-200 bg-red-50 p-3 text-red-700">
                <AlertCircle className="mt-0.5 size-4 shrink-0" />
                <div className="min-w-0 flex-1">
                  <p className="text-xs font-semibold uppercase tracking-wide">Server Error</p>
                  {isJsonBody(error) ? (
                    <pre
                      data-testid="login-error"
                      className="mt-1 max-h-40 overflow-auto rounded-sm bg-red-100/60 p-2 font-mono text-xs whitespace-pre"
                    >
                      {error}
                    </pre>
                  ) : (
                    <p data-testid="login-error" className="text-sm whitespace-pre-wrap break-words">
                      {error}
                    </p>
                  )}
                </div>
              </div>
            )}

            <div className="flex flex-col gap-1.5">
              <label htmlFor="eventId" className="text-sm font-medium">
                Event ID
              </label>
              <div className="relative">
                <Calendar className="absolute top-2.5 left-3 size-4 text-muted-foreground" />
                <Input
                  id="eventId"
                  ref={eventIdRef}
                  placeholder="e.g., 100"
                  value={values.eventId}
                  onChange={change("eventId")}
                  onKeyDown={moveOnEnter(usernameRef)}
                  disabled={loading}
                  aria-invalid={!!errors.eventId}
                  className={cn(iconInput, errors.eventId && "border-red-500")}
                />
              </div>
              <FieldError message={errors.eventId} />
            </div>

            <div className="flex flex-col gap-1.5">
              <label htmlFor="username" className="text-sm font-medium">
                Username
              </label>
              <div className="relative">
                <User className="absolute top-2.5 left-3 size-4 text-muted-foreground" />
                <Input
                  id="username"
                  ref={usernameRef}
                  placeholder="e.g., jane-doe"
                  autoComplete="username"
                  value={values.username}
                  onChange={change("username")}
                  onKeyDown={moveOnEnter(passwordRef)}
                  disabled={loading}
                  aria-invalid={!!errors.username}
                  className={cn(iconInput, errors.username && "border-red-500")}
                />
              </div>
              <FieldError message={errors.username} />
            </div>

            <div className="flex flex-col gap-1.5">
              <label htmlFor="password" className="text-sm font-medium">
                Password
              </label>
              <div className="relative">
                <Lock className="absolute top-2.5 left-3 size-4 text-muted-foreground" />
                <Input
                  id="password"
                  ref={passwordRef}
                  type={showPassword ? "text" : "password"}
                  placeholder="Enter password"
                  autoComplete="current-password"
                  value={values.password}
                  onChange={change("password")}
                  disabled={loading}
                  aria-invalid={!!errors.password}
                  className={cn(iconInput, "pr-10", errors.password && "border-red-500")}
                />
                <button
                  type="button"
                  className="absolute top-0 right-0 flex h-9 w-9 items-center justify-center text-muted-foreground hover:text-foreground"
                  aria-label={showPassword ? "Hide password" : "Show password"}
                  onClick={() => setShowPassword((shown) => !shown)}
                  disabled={loading}
                >
                  {showPassword ? <EyeOff className="size-4" /> : <Eye className="size-4" />}
                </button>
              </div>
              <FieldError message={errors.password} />
            </div>

            <div className="flex items-center justify-between">
              <div className="flex items-center gap-2">
                <Checkbox
                  id="remember-me"
                  checked={remember}
                  onCheckedChange={(checked) => setRemember(checked === true)}
                  disabled={loading}
                />
                <label htmlFor="remember-me" className="text-sm">
                  Remember me
                </label>
              </div>
              <Button type="button" variant="ghost" size="sm" onClick={reset} disabled={loading}>
                <RotateCcw />
                Reset
              </Button>
            </div>

            <Button type="submit" variant="blue" className="w-full" disabled={!canSubmit}>
              {loading ? (
                <>
                  <Loader2 className="animate-spin" />
                  Authenticating...
                </>
              ) : (
                "Sign In"
              )}
            </Button>

            <p className="text-center text-xs text-muted-foreground">
              <a href={`${site}/contact`} target="_blank" rel="noreferrer" className="hover:underline">
                Contact Support
              </a>
              {" · "}
              <a href={`${site}/terms`} target="_blank" rel="noreferrer" className="hover:underline">
                Terms
              </a>
              {" · "}
              <a href={`${site}/privacy`} target="_blank" rel="noreferrer" className="hover:underline">
                Privacy
              </a>
            </p>
          </form>
        </CardContent>
      </Card>
    </div>
  );
}
