// The HEIC decoding library of the page: the brand check, and the conversion of a HEIF file
// into JPEG or PNG bytes. Decoding runs in one background worker (created on first use); the
// pixels it answers are drawn on a canvas of the image's size and encoded by the web view.
import { HEIF_PROCESSING_ERROR, type DecodeAnswer, type DecodeRequest } from "./decoderProtocol";

export type TargetType = "image/jpeg" | "image/png";

export const CANVAS_TO_BLOB_FAILED = "Can't convert canvas to blob.";

const HEIF_BRANDS = new Set(["mif1", "msf1", "heic", "heix", "hevc", "hevx"]);

/** True when the major brand of the file's first box (bytes 8 to 11) names a HEIF image. */
export function isHeic(bytes: Uint8Array): boolean {
  const brand = new TextDecoder().decode(bytes.subarray(8, 12)).replace("\u0000", " ").trim();
  return HEIF_BRANDS.has(brand);
}

interface Pending {
  resolve: (answer: DecodeAnswer) => void;
  reject: (error: Error) => void;
}

let worker: Worker | null = null;
const pending = new Map<string, Pending>();

function failAll(error: Error) {
  const waiting = [...pending.values()];
  pending.clear();
  for (const p of waiting) p.reject(error);
}

function decoderWorker(): Worker {
  if (worker) return worker;
  const created = new Worker(new URL("./heicDecoder.worker.ts", import.meta.url), { name: "heic-decoder" });
  created.onmessage = (event: MessageEvent<DecodeAnswer>) => {
    const waiting = pending.get(event.data.id);
    if (!waiting) return;
    pending.delete(event.data.id);
    waiting.resolve(event.data);
  };
  created.onerror = (event: ErrorEvent) => {
    event.preventDefault();
    const text = event.message || "the decoding worker stopped";
    console.error("Worker error:", text);
    // A worker that faulted may answer nothing more: the next request starts a fresh one.
    created.terminate();
    if (worker === created) worker = null;
    failAll(new Error(`HEIC decoder failed: ${text}`));
  };
  worker = created;
  return created;
}

function requestId(): string {
  return String(Math.random() * Date.now());
}

/** The first top-level image of the HEIF file as RGBA pixels. `bytes` is handed to the worker. */
function decodePixels(bytes: Uint8Array): Promise<DecodeAnswer> {
  const whole = bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength;
  const buffer = (whole ? bytes.buffer : bytes.slice().buffer) as ArrayBuffer;
  const request: DecodeRequest = { id: requestId(), bytes: buffer };
  return new Promise<DecodeAnswer>((resolve, reject) => {
    const target = decoderWorker();
    pending.set(request.id, { resolve, reject });
    target.postMessage(request, [buffer]);
  });
}

function encode(canvas: HTMLCanvasElement, type: TargetType, quality: number): Promise<Blob | null> {
  return new Promise((resolve) => canvas.toBlob(resolve, type, quality));
}

/**
 * Decodes the HEIF file and encodes its first top-level image as `type` at `quality` (0..1).
 * The canvas is released (1 x 1, cleared) once it exists, whatever the outcome.
 */
export async function convertHeic(bytes: Uint8Array, type: TargetType, quality: number): Promise<Uint8Array> {
  const answer = await decodePixels(bytes);
  const { pixels, bitmap } = answer;
  if (answer.error || !(pixels || bitmap)) throw new Error(answer.error || HEIF_PROCESSING_ERROR);
  const canvas = document.createElement("canvas");
  try {
    canvas.width = answer.width;
    canvas.height = answer.height;
    const context = canvas.getContext("2d");
    if (!context) throw new Error(CANVAS_TO_BLOB_FAILED);
    if (bitmap) context.drawImage(bitmap, 0, 0);
    else if (pixels) context.putImageData(new ImageData(new Uint8ClampedArray(pixels), answer.width, answer.height), 0, 0);
    const blob = await encode(canvas, type, quality);
    if (!blob) throw new Error(CANVAS_TO_BLOB_FAILED);
    return new Uint8Array(await blob.arrayBuffer());
  } finally {
    bitmap?.close();
    canvas.width = 1;
    canvas.height = 1;
    canvas.getContext("2d")?.clearRect(0, 0, 1, 1);
  }
}
