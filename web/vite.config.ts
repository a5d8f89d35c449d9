import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

const here = dirname(fileURLToPath(import.meta.url));

// The deployment hosts are build configuration: the page carries the backend address and the
// object-store endpoint, and the window's security policy admits the same hosts. A release build
// names its own file through CORVANE_DEPLOYMENT; development and tests use the loopback file.
function readDeployment() {
  const file = process.env.CORVANE_DEPLOYMENT ?? resolve(here, "../config/deployment.json");
  const raw = JSON.parse(readFileSync(file, "utf8")) as Record<string, unknown>;
  const pick = (key: string): string => {
    const value = raw[key];
    if (typeof value !== "string" || value === "") {
      throw new Error(`${file}: "${key}" must be a non-empty text`);
    }
    return value.replace(/\/+$/, "");
  };
  return {
    backendBaseUrl: pick("backend_base_url"),
    objectStoreEndpoint: pick("object_store_endpoint"),
    websiteUrl: pick("website_url"),
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss()],
  resolve: { alias: { "@": resolve(here, "src") } },
  define: {
    __CORVANE_DEPLOYMENT__: JSON.stringify(readDeployment()),
  },
  build: {
    // The native build writes the page into its own build folder (CORVANE_PAGE_OUT).
    outDir: process.env.CORVANE_PAGE_OUT ?? "dist",
    emptyOutDir: true,
    // One script and one style sheet, as the asset table expects.
    cssCodeSplit: false,
    // Vite's 500 kB warning is about pages fetched over a network. This page is read from the
    // program's own memory, so one larger script costs no download; React DOM alone is some
    // 200 kB of it, and the HEIC decoder and its WebAssembly already live in the decoding
    // worker's own files, loaded on the first conversion. The limit sits a little above the
    // script's size today (about 530 kB), so that real growth still warns.
    chunkSizeWarningLimit: 600,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        codeSplitting: false,
        assetFileNames: (info) =>
          (info.names ?? []).some((n) => n.endsWith(".css")) ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    include: ["tests/**/*.test.{ts,tsx}"],
    environment: "node",
    setupFiles: ["tests/support/setup.ts"],
    testTimeout: 20000,
  },
});
