import { useCallback, useEffect, useRef, useState } from "react";
import { Route, Routes, useNavigate } from "react-router";
import { TooltipProvider } from "@/components/ui/tooltip";
import { TitleTooltips } from "@/components/TitleTooltips";
import { compressionService } from "@/features/compress/api/compressionService";
import { CompressPage } from "@/features/compress/components/CompressPage";
import { DownloadPage } from "@/features/download/components/DownloadPage";
import { HeicConverterPage } from "@/features/heic/components/HeicConverterPage";
import { HelpPage } from "@/features/help/components/HelpPage";
import { HistoryPage } from "@/features/history/components/HistoryPage";
import { SessionDetailPage } from "@/features/history/components/SessionDetailPage";
import { LargeUploadPage } from "@/features/large-upload/components/LargeUploadPage";
import { LoginPage, type OnAuthComplete } from "@/features/login/components/LoginPage";
import { SettingsPage } from "@/features/settings/components/SettingsPage";
import { UploadPage } from "@/features/upload/components/UploadPage";
import { startLogMirror } from "@/lib/logMirror";
import type { AuthConfig, DownloadTokens } from "@/types";
import { SharedStateHolders } from "./holders";
import { AppLayout } from "./layout/AppLayout";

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
                  <Route path="upload" element={<UploadPage authConfig={authConfig} />} />
                  <Route path="compress" element={<CompressPage />} />
                  <Route path="heic-converter" element={<HeicConverterPage />} />
                  <Route path="large-upload" element={<LargeUploadPage authConfig={authConfig} />} />
                  <Route
                    path="download"
                    element={<DownloadPage eventId={authConfig?.eventId ?? ""} downloadTokens={downloadTokens} />}
                  />
                  <Route path="history" element={<HistoryPage />} />
                  <Route path="history/:sessionId" element={<SessionDetailPage />} />
                  <Route path="settings" element={<SettingsPage service={compressionService} />} />
                  <Route path="help" element={<HelpPage />} />
                  <Route path="*" element={null} />
                </Routes>
              </AppLayout>
            </SharedStateHolders>
          }
        />
      </Routes>
      <TitleTooltips />
    </TooltipProvider>
  );
}
