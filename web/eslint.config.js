// The page's lint: faults and the shape of the tree, not style.
//
// The tree (web/src):
//   app/            the routes, the shell around them and the shared-state holders
//   features/<x>/   one screen each: api/ (its commands and requests), components/, state/
//   components/     shared UI
//   lib/            shared helpers; lib/native.ts is the only code that touches the host
//   types.ts        the records the page alone owns (sign-in replies, preset rows)
//   generated/      the command and record types, written by the build from the native side
// Imports run downwards: app -> features -> components -> lib. A feature imports no other
// feature and, of app/, only the holders; nothing imports in a circle.
import { readdirSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import js from "@eslint/js";
import { createNodeResolver, importX } from "eslint-plugin-import-x";
import reactHooks from "eslint-plugin-react-hooks";
import { defineConfig } from "eslint/config";
import globals from "globals";
import tseslint from "typescript-eslint";

const here = dirname(fileURLToPath(import.meta.url));

const features = readdirSync(resolve(here, "src/features"), { withFileTypes: true })
  .filter((entry) => entry.isDirectory())
  .map((entry) => entry.name);

// `window.__CORVANE__` and the host's event entry, reached in any way: as a member, a bare
// global or a property name in a text.
const HOST_OBJECT = "/^__CORVANE(_INTERNALS)?__$/";
const hostMessage = "Only src/lib/native.ts touches the host object; go through its functions.";

export default defineConfig(
  { ignores: ["dist/**", "node_modules/**"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  // The JavaScript files are build scripts run by Node; TypeScript checks the globals of the rest.
  { files: ["**/*.{js,mjs}"], languageOptions: { globals: globals.node } },
  {
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules: {
      // Parameters named with a leading underscore are kept on purpose (a screen's props that
      // its placeholder does not read yet).
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
      // A failure reaches the page as its text: the service objects rebuild each error from the
      // native or backend text with their prefix, and that text is the whole contract.
      "preserve-caught-error": "off",
    },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
    },
  },
  {
    files: ["**/*.{ts,tsx,js,mjs}"],
    plugins: { "import-x": importX },
    settings: {
      // The rules read the imported files too; TypeScript files go through its parser.
      "import-x/extensions": [".ts", ".tsx", ".js", ".mjs"],
      "import-x/parsers": { "@typescript-eslint/parser": [".ts", ".tsx"] },
      "import-x/resolver-next": [
        createNodeResolver({
          extensions: [".ts", ".tsx", ".js", ".mjs", ".json"],
          conditionNames: ["types", "import", "default"],
          tsconfig: { configFile: resolve(here, "tsconfig.json") },
        }),
      ],
    },
    rules: {
      "import-x/no-cycle": ["error", { ignoreExternal: true }],
      "import-x/no-self-import": "error",
      "import-x/no-restricted-paths": [
        "error",
        {
          basePath: here,
          zones: [
            {
              target: "./src/lib",
              from: ["./src/app", "./src/features", "./src/components"],
              message: "lib/ is shared by everything and imports no screen, shell or UI code.",
            },
            {
              target: "./src/components",
              from: ["./src/app", "./src/features"],
              message: "Shared UI imports no screen or shell code.",
            },
            {
              target: "./src/features",
              from: "./src/app",
              except: ["./holders.tsx"],
              message: "A screen reaches the shell only for the shared-state holders.",
            },
            ...features.map((name) => ({
              target: `./src/features/${name}`,
              from: "./src/features",
              except: [`./${name}`],
              message: "A screen does not import another screen's code; shared code lives in lib/ or components/.",
            })),
            {
              target: "./src",
              from: "./tests",
              message: "The page does not import test code.",
            },
          ],
        },
      ],
    },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/lib/native.ts"],
    rules: {
      "no-restricted-syntax": [
        "error",
        { selector: `Identifier[name=${HOST_OBJECT}]`, message: hostMessage },
        { selector: `Literal[value=${HOST_OBJECT}]`, message: hostMessage },
      ],
    },
  },
);
