import { useCallback, useEffect, useRef, useState } from "react";
import { Route, Routes, useNavigate } from "react-router";
import { AppLayout } from "@/components/layout/AppLayout";
import { TooltipProvider } from "@/components/ui/tooltip";
import { startLogMirror } from "@/lib/logMirror";
import { SharedStateHolders } from "@/providers/holders";
import { LoginPage, type OnAuthComplete } from "@/screens/login/LoginPage";
import { DownloadPlaceholder, HelpPage, ScreenPlaceholder, SessionDetailPlaceholder } from "@/screens/placeholder/Placeholders";
import { compressionService } from "@/services/compressionService";
import type { AuthConfig, DownloadTokens } from "@/types";

export const SESSION_MS = 12 * 60 * 60 * 1000;

let logMirrorStarted = false;

export function App() {
  const navigate = useNavigate();
  const [authConfig, setAuthConfig] = useState<AuthConfig | null>(null);
  const [username, setUsername] = useState("");
  const [downloadTokens, setDownloadTokens] = useState<DownloadTokens | null>(null);
  const [authExpiresAt, setAuthExpiresAt] = useState<number | null>(null);
  const expiryTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    if (logMirrorStarted) return;
    logMirrorStarted = true;
    void startLogMirror();
  }, []);

  const signOut = useCallback(() => {
    setAuthConfig(null);
    setUsername("");
    setDownloadTokens(null);
    setAuthExpiresAt(null);
    navigate("/");
  }, [navigate]);

  // One pending expiry timer, replaced whenever the end of the sign-in changes.
  useEffect(() => {
    if (expiryTimer.current) clearTimeout(expiryTimer.current);
    expiryTimer.current = null;
    if (authExpiresAt === null) return;
    expiryTimer.current = setTimeout(signOut, Math.max(0, authExpiresAt - Date.now()));
    return () => {
      if (expiryTimer.current) clearTimeout(expiryTimer.current);
      expiryTimer.current = null;
    };
  }, [authExpiresAt, signOut]);

  const handleAuthComplete = useCallback<OnAuthComplete>(
    (config, eventId, eventName, eventDate, tokens) => {
      setAuthConfig({ config, eventId, eventName, eventDate });
      setUsername(config.folder || "User");
      setDownloadTokens(tokens ?? null);
      setAuthExpiresAt(Date.now() + SESSION_MS);
      void compressionService.triggerLoginCleanup();
      navigate("/compress");
    },
    [navigate],
  );

  return (
    <TooltipProvider delayDuration={300}>
      <Routes>
        <Route path="/" element={<LoginPage onAuthComplete={handleAuthComplete} />} />
        <Route
          path="/*"
          element={
            <SharedStateHolders>
              <AppLayout
                username={username}
                eventId={authConfig?.eventId}
                eventName={authConfig?.eventName}
                eventDate={authConfig?.eventDate}
                authExpiresAt={authExpiresAt}
                onLogout={signOut}
              >
                <Routes>
                  <Route path="upload" element={<ScreenPlaceholder title="Upload Photos" />} />
                  <Route path="compress" element={<ScreenPlaceholder title="Compress Photos" />} />
                  <Route path="heic-converter" element={<ScreenPlaceholder title="HEIC to JPG" />} />
                  <Route path="large-upload" element={<ScreenPlaceholder title="Large Upload" />} />
                  <Route
                    path="download"
                    element={<DownloadPlaceholder eventId={authConfig?.eventId ?? ""} downloadTokens={downloadTokens} />}
                  />
                  <Route path="history" element={<ScreenPlaceholder title="History" />} />
                  <Route path="history/:sessionId" element={<SessionDetailPlaceholder />} />
                  <Route path="settings" element={<ScreenPlaceholder title="Settings" />} />
                  <Route path="help" element={<HelpPage />} />
                  <Route path="*" element={null} />
                </Routes>
              </AppLayout>
            </SharedStateHolders>
          }
        />
      </Routes>
    </TooltipProvider>
  );
}
