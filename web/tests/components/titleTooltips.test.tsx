// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { placeTooltip, TitleTooltips, TOOLTIP_DELAY_MS } from "@/components/TitleTooltips";

describe("tooltip placement", () => {
  const view = { width: 900, height: 700 };
  const size = { width: 100, height: 20 };
  it.each([
    ["below, centred", { left: 200, top: 100, width: 40, height: 20 }, { left: 170, top: 126 }],
    ["above near the bottom", { left: 200, top: 680, width: 40, height: 20 }, { left: 170, top: 654 }],
    ["kept in from the left edge", { left: 0, top: 100, width: 20, height: 20 }, { left: 4, top: 126 }],
    ["kept in from the right edge", { left: 880, top: 100, width: 20, height: 20 }, { left: 796, top: 126 }],
  ])("%s", (_, anchor, expected) => {
    expect(placeTooltip(anchor, size, view)).toEqual(expected);
  });
});

describe("the page's title tooltips", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  const page = () =>
    render(
      <>
        <button title="Reveal in file manager">
          <svg data-testid="icon" />
        </button>
        <p data-testid="plain">No title here</p>
        <TitleTooltips />
      </>,
    );

  it("shows the title of the element under the pointer after the delay, and hides it on a press", () => {
    page();
    fireEvent.pointerOver(screen.getByTestId("icon"));
    act(() => vi.advanceTimersByTime(TOOLTIP_DELAY_MS - 1));
    expect(screen.queryByTestId("page-tooltip")).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByTestId("page-tooltip").textContent).toBe("Reveal in file manager");
    // The element keeps its title: it still names the button.
    expect(screen.getByRole("button", { name: "Reveal in file manager" })).toBeTruthy();
    fireEvent.pointerDown(screen.getByRole("button"));
    expect(screen.queryByTestId("page-tooltip")).toBeNull();
  });

  it("shows nothing once the pointer has left before the delay, or over an element without a title", () => {
    page();
    fireEvent.pointerOver(screen.getByTestId("icon"));
    fireEvent.pointerOut(screen.getByRole("button"), { relatedTarget: screen.getByTestId("plain") });
    fireEvent.pointerOver(screen.getByTestId("plain"));
    act(() => vi.advanceTimersByTime(TOOLTIP_DELAY_MS * 2));
    expect(screen.queryByTestId("page-tooltip")).toBeNull();
  });
});
