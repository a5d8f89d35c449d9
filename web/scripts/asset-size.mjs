// Prints the page's asset table as the window will embed it: every file of dist/ with its bytes
// unpacked and as one Brotli stream (quality 11), and the totals.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, sep } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const dist = process.env.CORVANE_PAGE_OUT
  ? process.env.CORVANE_PAGE_OUT.replace(/\/?$/, "/")
  : new URL("../dist/", import.meta.url).pathname;
const GOAL = 689315;

function walk(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

let unpacked = 0;
let stored = 0;
const rows = walk(dist)
  .sort()
  .map((path) => {
    const bytes = readFileSync(path);
    const packed = brotliCompressSync(bytes, {
      params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
    }).length;
    unpacked += bytes.length;
    stored += packed;
    return { key: "/" + relative(dist, path).split(sep).join("/"), unpacked: bytes.length, stored: packed };
  });

for (const r of rows) console.log(`${r.key.padEnd(36)} ${String(r.stored).padStart(9)} stored ${String(r.unpacked).padStart(9)} unpacked`);
console.log(`asset table: ${rows.length} files, ${stored} bytes stored (Brotli), ${unpacked} bytes unpacked`);
console.log(stored < GOAL ? `within the goal of less than ${GOAL} stored bytes` : `OVER the goal of ${GOAL} stored bytes`);
