import { configure } from "@testing-library/react";

// findBy* and waitFor poll until the page shows what they look for; on a machine that other
// work shares a sign-in or a first render can take longer than the library's one second, so
// they may wait up to the test's own bound.
configure({ asyncUtilTimeout: 15000 });

// jsdom lacks ResizeObserver, which the web view has and the Radix primitives use to measure.
if (typeof window !== "undefined" && !("ResizeObserver" in window)) {
  class ResizeObserver {
    observe() {}
    unobserve() {}
    disconnect() {}
  }
  Object.assign(window, { ResizeObserver });
}
// jsdom does not lay out, so it has no scrollIntoView; the web view has. Tests that check what
// is brought into view replace this with a recorder.
if (typeof Element !== "undefined" && !Element.prototype.scrollIntoView) Element.prototype.scrollIntoView = () => {};
