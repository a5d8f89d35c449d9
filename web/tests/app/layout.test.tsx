// @vitest-environment jsdom
// The page shell's sidebar over the five holders and a stand-in for the window host.
import { cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { SharedStateHolders } from "@/app/holders";
import { AppLayout } from "@/app/layout/AppLayout";
import { TooltipProvider } from "@/components/ui/tooltip";
import { installFakeNative } from "../support/fakeNative";

beforeEach(() => {
  installFakeNative();
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

it("no sidebar item changes its lines when another becomes the active one", async () => {
  const user = userEvent.setup();
  render(
    <TooltipProvider>
      <MemoryRouter initialEntries={["/compress"]}>
        <SharedStateHolders>
          <AppLayout username="anna" authExpiresAt={null} onLogout={() => {}} />
        </SharedStateHolders>
      </MemoryRouter>
    </TooltipProvider>,
  );
  const items = () => screen.getAllByRole("link");
  // Each item's lines, hidden ones included: what takes room in the sidebar.
  const lines = () => items().map((a) => [...a.querySelectorAll("span > span")].map((s) => s.textContent));
  const shown = () =>
    screen
      .getAllByTestId("nav-description")
      .filter((d) => !d.classList.contains("invisible"))
      .map((d) => d.textContent);
  const before = lines();
  expect(items()).toHaveLength(8);
  expect(shown()).toEqual(["Optimize file sizes"]);

  await user.click(screen.getByRole("link", { name: /Settings/ }));
  expect(screen.getByRole("link", { name: /Settings/ }).getAttribute("aria-current")).toBe("page");
  expect(shown()).toEqual(["App settings"]);
  expect(lines()).toEqual(before);
});
