import {
  Archive,
  Calendar,
  CircleHelp,
  Download,
  FileUp,
  History,
  Image,
  Loader2,
  LogOut,
  PanelLeft,
  Settings,
  Upload,
  User,
  type LucideIcon,
} from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { Link, useLocation } from "react-router";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Tooltip } from "@/components/ui/tooltip";
import { cn } from "@/lib/cn";
import { formatCountdown, formatEventDate } from "@/lib/dates";
import { getVersion } from "@/lib/native";
import { useCompressionContext, useLargeUploadContext, useUploadContext } from "../holders";
import { SettingsSummary } from "./SettingsSummary";

export interface NavItem {
  title: string;
  icon: LucideIcon;
  href: string;
  description: string;
}

export const NAVIGATION: { label: string; items: NavItem[] }[] = [
  {
    label: "Primary",
    items: [
      { title: "Compress Photos", href: "/compress", description: "Optimize file sizes", icon: Archive },
      { title: "HEIC to JPG", href: "/heic-converter", description: "Convert HEIC to JPG", icon: Image },
      { title: "Upload Photos", href: "/upload", description: "Upload to cloud", icon: Upload },
      { title: "Download Photos", href: "/download", description: "Download images", icon: Download },
      { title: "Large Upload", href: "/large-upload", description: "Resumable uploads", icon: FileUp },
    ],
  },
  {
    label: "Secondary",
    items: [
      { title: "History", href: "/history", description: "Past operations", icon: History },
      { title: "Settings", href: "/settings", description: "App settings", icon: Settings },
      { title: "Help", href: "/help", description: "Help & support", icon: CircleHelp },
    ],
  },
];

/** The header title: the navigation item whose href is the path exactly, else the product name. */
export function headerTitle(path: string): string {
  for (const group of NAVIGATION) for (const item of group.items) if (item.href === path) return item.title;
  return "Tessaly Corvane";
}

const SIDEBAR_COOKIE = "sidebar_state";
const COOKIE_MAX_AGE = 60 * 60 * 24 * 7;
const NARROW = "(max-width: 767px)";

function useNarrow(): boolean {
  const [narrow, setNarrow] = useState(() => window.matchMedia?.(NARROW).matches ?? false);
  useEffect(() => {
    const query = window.matchMedia?.(NARROW);
    if (!query) return;
    const update = () => setNarrow(query.matches);
    query.addEventListener("change", update);
    return () => query.removeEventListener("change", update);
  }, []);
  return narrow;
}

function Countdown({ authExpiresAt }: { authExpiresAt: number }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    setNow(Date.now());
    const tick = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(tick);
  }, [authExpiresAt]);
  const remaining = Math.max(0, authExpiresAt - now);
  return (
    <Badge
      variant="plain"
      data-testid="session-countdown"
      className={cn("font-mono", remaining === 0 ? "border-red-200 bg-red-50 text-red-700" : "text-muted-foreground")}
    >
      {formatCountdown(remaining)}
    </Badge>
  );
}

export interface AppLayoutProps {
  username?: string;
  eventId?: string;
  eventName?: string;
  eventDate?: string;
  authExpiresAt: number | null;
  onLogout: () => void;
  children?: ReactNode;
}

export function AppLayout({
  username,
  eventId,
  eventName,
  eventDate,
  authExpiresAt,
  onLogout,
  children,
}: AppLayoutProps) {
  const user = username || "User";
  const { pathname } = useLocation();
  const upload = useUploadContext();
  const compression = useCompressionContext();
  const largeUpload = useLargeUploadContext();
  const narrow = useNarrow();
  const [open, setOpen] = useState(true);
  const [openNarrow, setOpenNarrow] = useState(false);
  const [version, setVersion] = useState<string | null>(null);
  const date = formatEventDate(eventDate);
  const mainRef = useRef<HTMLElement>(null);

  // Every screen shares the one scroll area below the header; each screen opens at its top
  // instead of at the position the last one was left at.
  useLayoutEffect(() => {
    if (mainRef.current) mainRef.current.scrollTop = 0;
  }, [pathname]);

  useEffect(() => {
    let live = true;
    getVersion()
      .then((v) => live && setVersion(v))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  const toggle = useCallback(() => {
    if (narrow) {
      setOpenNarrow((o) => !o);
      return;
    }
    setOpen((o) => {
      const next = !o;
      document.cookie = `${SIDEBAR_COOKIE}=${next}; path=/; max-age=${COOKIE_MAX_AGE}`;
      return next;
    });
  }, [narrow]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key.toLowerCase() === "b" && (event.ctrlKey || event.metaKey)) {
        event.preventDefault();
        toggle();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [toggle]);

  // Escape closes the overlay of the narrow form, as it closes every other overlay.
  useEffect(() => {
    if (!narrow || !openNarrow) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpenNarrow(false);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [narrow, openNarrow]);

  const signOut = () => {
    upload.reset();
    compression.reset();
    onLogout();
  };

  const sidebar = (
    <aside
      data-testid="sidebar"
      className="flex h-full w-[280px] flex-col border-r border-sidebar-border bg-sidebar text-sidebar-foreground"
    >
      <div className="flex items-center gap-2 border-b border-sidebar-border p-3">
        <img src="/tessaly_logo.png" alt="Tessaly Labs" className="h-8 w-auto" />
        <div className="min-w-0">
          <p className="truncate text-sm font-semibold">Tessaly Corvane</p>
          <p className="text-[10px] uppercase tracking-wider text-sidebar-foreground/70">Tessaly Labs</p>
        </div>
      </div>
      <div className="flex min-h-0 flex-1 flex-col gap-2 overflow-y-auto p-2">
        {NAVIGATION.map((group) => (
          <nav key={group.label} className="flex flex-col gap-0.5">
            <p className="px-2 py-1 text-[10px] font-medium uppercase tracking-wider text-sidebar-foreground/70">
              {group.label}
            </p>
            {group.items.map((item) => {
              const active = item.href === pathname;
              const busy = item.href === "/large-upload" && largeUpload.isUploading;
              const Icon = item.icon;
              return (
                <Tooltip key={item.href} content={item.description}>
                  <Link
                    to={item.href}
                    onClick={() => narrow && setOpenNarrow(false)}
                    aria-current={active ? "page" : undefined}
                    className={cn(
                      "flex items-center gap-2 rounded-md px-2 py-1.5 text-sm hover:bg-sidebar-accent hover:text-sidebar-accent-foreground",
                      active && "bg-sidebar-accent font-medium text-sidebar-accent-foreground",
                    )}
                  >
                    <Icon className="size-4 shrink-0" />
                    <span className="flex min-w-0 flex-1 flex-col">
                      <span className="flex items-center gap-1.5">
                        {item.title}
                        {busy && <Loader2 className="size-3 animate-spin" aria-label="Uploading" />}
                        {busy && !active && (
                          <Badge variant="secondary" className="px-1 py-0 text-[10px]">
                            {largeUpload.completedFiles}/{largeUpload.files.length}
                          </Badge>
                        )}
                      </span>
                      {/* Every item keeps the line, shown on the active one only, so that no
                          item moves when another becomes active. */}
                      <span
                        className={cn("text-xs text-sidebar-foreground/70", !active && "invisible")}
                        aria-hidden={!active}
                        data-testid="nav-description"
                      >
                        {item.description}
                      </span>
                    </span>
                  </Link>
                </Tooltip>
              );
            })}
          </nav>
        ))}
        <hr className="border-t border-sidebar-border" />
        <SettingsSummary />
        <div className="mt-auto flex flex-col gap-1 px-2 py-2 text-xs">
          <p>User: {username ?? ""}</p>
          {eventId && (
            <div className="flex flex-col gap-0.5">
              <Badge variant="outline" className="w-fit">
                Event: {eventId}
              </Badge>
              {eventName && (
                <Tooltip content={eventName}>
                  <p className="truncate">{eventName}</p>
                </Tooltip>
              )}
              {date && <p className="text-sidebar-foreground/70">{date}</p>}
            </div>
          )}
          {version !== null && <p className="text-sidebar-foreground/70">v{version}</p>}
        </div>
      </div>
      <div className="flex items-center gap-2 border-t border-sidebar-border p-3">
        <div className="flex size-9 shrink-0 items-center justify-center rounded-full bg-sidebar-accent">
          <User className="size-4" />
        </div>
        <div className="min-w-0 flex-1">
          <p className="truncate text-sm font-medium">{user}</p>
          <p className="text-xs text-sidebar-foreground/70">Photographer</p>
        </div>
        <Button variant="outline" size="sm" onClick={signOut}>
          <LogOut />
          Sign Out
        </Button>
      </div>
    </aside>
  );

  return (
    <div className="flex h-screen w-full overflow-hidden">
      {narrow ? (
        openNarrow && (
          <div className="fixed inset-0 z-40 flex">
            <div className="animate-enter [--enter-x:-1rem]">{sidebar}</div>
            <button aria-label="Close sidebar" className="flex-1 bg-black/40" onClick={() => setOpenNarrow(false)} />
          </div>
        )
      ) : (
        open && <div className="shrink-0">{sidebar}</div>
      )}
      <div className="flex min-w-0 flex-1 flex-col">
        {/* At narrow widths the header's items wrap to further lines, and the event name
            is cut with the whole name as tooltip, so no item lies over another. */}
        <header data-testid="header" className="flex flex-wrap items-center gap-x-3 gap-y-1 border-b px-4 py-2">
          <Button variant="ghost" size="icon" onClick={toggle} aria-label="Toggle Sidebar">
            <PanelLeft />
          </Button>
          <div className="min-w-0 flex-1 basis-48">
            <h1 className="truncate text-base font-semibold" data-testid="header-title">
              {headerTitle(pathname)}
            </h1>
            {(eventId || eventName || date) && (
              <div
                className="flex min-w-0 flex-wrap items-center gap-x-2 gap-y-0.5 text-xs text-muted-foreground"
                data-testid="header-event"
              >
                <span className="flex shrink-0 items-center gap-1.5 whitespace-nowrap">
                  <Calendar className="size-3 shrink-0" />
                  {eventId && (
                    <>
                      Event ID:
                      <Badge variant="secondary">{eventId}</Badge>
                    </>
                  )}
                </span>
                {eventName && (
                  <Tooltip content={eventName} side="bottom">
                    <span className="min-w-0 max-w-full truncate">{eventName}</span>
                  </Tooltip>
                )}
                {date && <span className="shrink-0 whitespace-nowrap">{date}</span>}
              </div>
            )}
          </div>
          <div className="ml-auto flex shrink-0 items-center gap-2" data-testid="header-badges">
            {eventId && (
              <Badge variant="plain" className="border-transparent bg-green-100 text-green-800">
                Connected
              </Badge>
            )}
            {authExpiresAt !== null && <Countdown authExpiresAt={authExpiresAt} />}
          </div>
        </header>
        <main ref={mainRef} className="min-h-0 flex-1 overflow-y-auto" data-testid="screen-scroll">
          {children}
        </main>
      </div>
    </div>
  );
}
