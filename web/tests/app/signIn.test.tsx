// @vitest-environment jsdom
// The sign-in screen and the page shell together, in jsdom, against the fake backend over real
// HTTP and a stand-in for the window host's side of the bridge.
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { BrowserRouter } from "react-router";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "@/app/App";
import { deployment } from "@/lib/deployment";
import { installFakeNative, type FakeNative } from "../support/fakeNative";
import { startFakeBackend, type FakeBackend } from "../support/fakeBackend";

let backend: FakeBackend;
let fake: FakeNative;

beforeAll(async () => {
  backend = await startFakeBackend();
  deployment.backendBaseUrl = backend.url;
});
afterAll(() => backend?.stop());

beforeEach(() => {
  localStorage.clear();
  window.history.replaceState(null, "", "/");
  fake = installFakeNative();
  vi.spyOn(console, "log").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const startPage = () =>
  render(
    <BrowserRouter>
      <App />
    </BrowserRouter>,
  );

const field = (id: string) => document.getElementById(id) as HTMLInputElement;
const signInButton = () => screen.getByRole("button", { name: /Sign In|Authenticating/ });
const rememberBox = () => screen.getByRole("checkbox");

async function fillForm(user: ReturnType<typeof userEvent.setup>, eventId: string, username: string, password: string) {
  await user.clear(field("eventId"));
  if (eventId) await user.type(field("eventId"), eventId);
  await user.clear(field("username"));
  if (username) await user.type(field("username"), username);
  await user.clear(field("password"));
  if (password) await user.type(field("password"), password);
}

describe("sign-in screen", () => {
  it("filters what is typed and enables Sign In only for a valid form", async () => {
    const user = userEvent.setup();
    startPage();
    await waitFor(() => expect(document.activeElement).toBe(field("eventId")));
    await user.type(field("eventId"), "12a-3");
    expect(field("eventId").value).toBe("12-3");
    await user.type(field("username"), "Ab C_d");
    expect(field("username").value).toBe("abcd");
    await user.type(field("password"), "12345");
    expect(signInButton()).toHaveProperty("disabled", true);
    await user.type(field("password"), "6");
    expect(signInButton()).toHaveProperty("disabled", false);
    await user.clear(field("username"));
    await user.type(field("username"), "ab");
    expect(signInButton()).toHaveProperty("disabled", true);
  });

  it.each([
    ["100", "wrong-pw", "Invalid credentials", "P"],
    ["500", "secret1", "Request failed (500)", "P"],
    // A reply body shown whole: in a monospaced block that scrolls inside the box.
    ["202", "secret1", '{\n  "success": true,', "PRE"],
  ])("event %s shows the backend's failure %j and stays on /", async (eventId, password, text, tag) => {
    const user = userEvent.setup();
    startPage();
    await fillForm(user, eventId, "jane-doe", password);
    await user.click(signInButton());
    const shown = await screen.findByTestId("login-error");
    expect(shown.textContent!.startsWith(text) && shown.textContent!.length >= text.length).toBe(true);
    if (tag === "P") expect(shown.textContent).toBe(text);
    expect(shown.tagName).toBe(tag);
    expect(screen.getByText("Server Error")).toBeTruthy();
    expect(window.location.pathname).toBe("/");
    expect(field("password").value).toBe(password);
    expect(localStorage.getItem("loginCredentials")).toBeNull();
    expect(fake.called("trigger_login_cleanup")).toBe(0);
  });

  it("signs in, remembers across sign-out and a restart, and signs out to /", async () => {
    const user = userEvent.setup();
    const page = startPage();
    await fillForm(user, "100", "jane-doe", "secret1");
    await user.click(rememberBox());
    await user.click(signInButton());

    await screen.findByTestId("header-title");
    expect(window.location.pathname).toBe("/compress");
    expect(screen.getByTestId("header-title").textContent).toBe("Compress Photos");
    expect(screen.getByTestId("session-countdown").textContent).toMatch(/^Expires in (11:59:5\d|12:00:00)$/);
    expect(screen.getByTestId("header-event").textContent).toContain("Harbour Wedding");
    expect(screen.getByTestId("header-event").textContent).toContain("Jun 14, 2025");
    expect(screen.getByText("Connected")).toBeTruthy();
    expect(screen.getByText("User: jane-doe")).toBeTruthy();
    expect(fake.called("trigger_login_cleanup")).toBe(1);
    expect(await screen.findByText("v1.0.0")).toBeTruthy();
    await waitFor(() => expect(screen.getByTestId("settings-summary").textContent).toContain("Aggressive"));

    // Event id and user name in the key, the password only in the credential store.
    expect(JSON.parse(localStorage.getItem("loginCredentials")!)).toEqual({ eventId: "100", username: "jane-doe" });
    expect([...fake.secrets!.values()]).toEqual(["secret1"]);

    await user.click(screen.getByRole("button", { name: "Sign Out" }));
    await waitFor(() => expect(field("eventId")).toBeTruthy());
    expect(window.location.pathname).toBe("/");
    await waitFor(() => expect(field("password").value).toBe("secret1"));
    expect(field("eventId").value).toBe("100");
    expect(field("username").value).toBe("jane-doe");
    expect(rememberBox().getAttribute("data-state")).toBe("checked");

    page.unmount();
    startPage();
    await waitFor(() => expect(field("password").value).toBe("secret1"));
    expect(field("username").value).toBe("jane-doe");
    expect(rememberBox().getAttribute("data-state")).toBe("checked");
  });

  it("forgets everything when Remember me is not ticked", async () => {
    localStorage.setItem("loginCredentials", JSON.stringify({ eventId: "100", username: "jane-doe" }));
    fake.secrets!.set("100\u0000jane-doe", "secret1");
    const user = userEvent.setup();
    startPage();
    await waitFor(() => expect(field("password").value).toBe("secret1"));
    await user.click(rememberBox());
    await user.click(signInButton());
    await screen.findByTestId("header-title");
    expect(window.location.pathname).toBe("/compress");
    expect(localStorage.getItem("loginCredentials")).toBeNull();
    expect(fake.secrets!.size).toBe(0);
    await user.click(screen.getByRole("button", { name: "Sign Out" }));
    await waitFor(() => expect(field("eventId")).toBeTruthy());
    expect(window.location.pathname).toBe("/");
    expect(field("eventId").value).toBe("");
    expect(rememberBox().getAttribute("data-state")).toBe("unchecked");
  });

  it("moves a password found in the key into the credential store", async () => {
    localStorage.setItem(
      "loginCredentials",
      JSON.stringify({ eventId: "100", username: "jane-doe", password: "secret1" }),
    );
    startPage();
    await waitFor(() => expect(field("password").value).toBe("secret1"));
    expect(JSON.parse(localStorage.getItem("loginCredentials")!)).toEqual({ eventId: "100", username: "jane-doe" });
    expect(fake.secrets!.get("100\u0000jane-doe")).toBe("secret1");
  });

  it("without a credential store remembers the names but never the password", async () => {
    fake.secrets = null;
    vi.spyOn(console, "warn").mockImplementation(() => {});
    localStorage.setItem(
      "loginCredentials",
      JSON.stringify({ eventId: "100", username: "jane-doe", password: "secret1" }),
    );
    const user = userEvent.setup();
    const page = startPage();
    await waitFor(() => expect(field("password").value).toBe("secret1"));
    expect(localStorage.getItem("loginCredentials")).not.toContain("secret1");
    await user.click(signInButton());
    await screen.findByTestId("header-title");
    expect(window.location.pathname).toBe("/compress");
    expect(localStorage.getItem("loginCredentials")).toBe('{"eventId":"100","username":"jane-doe"}');
    page.unmount();
    window.history.replaceState(null, "", "/");
    startPage();
    await waitFor(() => expect(field("username").value).toBe("jane-doe"));
    expect(field("password").value).toBe("");
    expect(rememberBox().getAttribute("data-state")).toBe("checked");
  });

  it("a key that is not JSON gives empty fields with the box ticked", async () => {
    localStorage.setItem("loginCredentials", "{not json");
    startPage();
    await waitFor(() => expect(rememberBox().getAttribute("data-state")).toBe("checked"));
    expect(field("eventId").value).toBe("");
  });

  it("Reset empties the form and forgets the remembered sign-in", async () => {
    localStorage.setItem("loginCredentials", JSON.stringify({ eventId: "100", username: "jane-doe" }));
    fake.secrets!.set("100\u0000jane-doe", "secret1");
    const user = userEvent.setup();
    startPage();
    await waitFor(() => expect(field("password").value).toBe("secret1"));
    await user.click(screen.getByRole("button", { name: "Reset" }));
    expect([field("eventId").value, field("username").value, field("password").value]).toEqual(["", "", ""]);
    expect(rememberBox().getAttribute("data-state")).toBe("unchecked");
    expect(document.activeElement).toBe(field("eventId"));
    await waitFor(() => expect(fake.secrets!.size).toBe(0));
    expect(localStorage.getItem("loginCredentials")).toBeNull();
  });
});

describe("page shell", () => {
  it("signs out when the 12 hours are over", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true, toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    startPage();
    await fillForm(user, "205", "jane-doe", "secret1");
    await user.click(signInButton());
    await screen.findByTestId("header-title");
    expect(window.location.pathname).toBe("/compress");
    // A date-only event date is that calendar day.
    expect(screen.getByTestId("header-event").textContent).toContain("Mar 4, 2025");
    await act(async () => {
      vi.advanceTimersByTime(12 * 3600 * 1000 - 2000);
    });
    expect(screen.getByTestId("session-countdown").textContent).toMatch(/^Expires in 00:00:0[12]$/);
    await act(async () => {
      vi.advanceTimersByTime(3000);
    });
    expect(window.location.pathname).toBe("/");
    expect(field("eventId")).toBeTruthy();
  });

  it("shows a layout path reached while signed out without sign-in details", async () => {
    window.history.replaceState(null, "", "/history/abc");
    startPage();
    expect(screen.getByTestId("header-title").textContent).toBe("Tessaly Corvane");
    expect(screen.getByText("User:")).toBeTruthy();
    expect(screen.queryByText("Connected")).toBeNull();
    expect(screen.queryByTestId("session-countdown")).toBeNull();
    expect(document.querySelector('[aria-current="page"]')).toBeNull();
    await waitFor(() => expect(screen.getByTestId("settings-summary").textContent).toContain("Current Settings"));
  });

  it("closes the narrow form's sidebar overlay on Escape", async () => {
    vi.stubGlobal("matchMedia", (query: string) => ({
      matches: query === "(max-width: 767px)",
      addEventListener() {},
      removeEventListener() {},
    }));
    const user = userEvent.setup();
    window.history.replaceState(null, "", "/help");
    startPage();
    expect(screen.queryByTestId("sidebar")).toBeNull();
    await user.click(screen.getByRole("button", { name: "Toggle Sidebar" }));
    expect(screen.getByTestId("sidebar")).toBeTruthy();
    await user.keyboard("{Escape}");
    expect(screen.queryByTestId("sidebar")).toBeNull();
  });

  it("opens every screen at its top, whatever the last screen's scroll position", async () => {
    const user = userEvent.setup();
    window.history.replaceState(null, "", "/help");
    startPage();
    const area = screen.getByTestId("screen-scroll");
    let top = 0;
    Object.defineProperty(area, "scrollTop", { get: () => top, set: (v: number) => void (top = v), configurable: true });
    top = 480;
    await user.click(screen.getByRole("link", { name: /History/ }));
    expect(screen.getByTestId("header-title").textContent).toBe("History");
    expect(top).toBe(0);
  });

  it("shows the built-in settings when a load fails", async () => {
    fake.commands.get_system_info = () => {
      throw "boom";
    };
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    window.history.replaceState(null, "", "/help");
    startPage();
    expect(screen.getByText("Help Page - Coming Soon")).toBeTruthy();
    await waitFor(() => expect(screen.getByTestId("settings-summary").textContent).toContain("Current Settings"));
    const text = screen.getByTestId("settings-summary").textContent!;
    for (const part of ["Balanced", "Quality:80%", "Threads:4", "Connections:16", "Retries:3", "CPU Cores:4", "Max Ops:4"])
      expect(text).toContain(part);
    expect(warn).toHaveBeenCalledWith("Failed to load settings summary:", "Failed to get system info: boom");
  });
});
