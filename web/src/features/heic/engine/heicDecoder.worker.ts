/// <reference lib="webworker" />
// The page's one HEIC decoding worker. It is its own script file, which the window serves
// without the page document's security policy, so WebAssembly may compile here (the page
// itself is not allowed to). Each request carries a file's bytes; the answer carries the same
// id and either the first top-level image as RGBA pixels or an error text.
import createLibheif, { type LibHeif } from "libheif-js/libheif-wasm/libheif.js";
import wasmUrl from "libheif-js/libheif-wasm/libheif.wasm?url";
import type { DecodeAnswer, DecodeRequest } from "./decoderProtocol";
import { HEIF_IMAGE_NOT_FOUND, HEIF_PROCESSING_ERROR } from "./decoderProtocol";

declare const self: DedicatedWorkerGlobalScope;

let library: Promise<LibHeif> | null = null;

function loadLibrary(): Promise<LibHeif> {
  library ??= fetch(wasmUrl)
    .then((response) => {
      if (!response.ok) throw new Error(`cannot load the HEIC decoder (${response.status})`);
      return response.arrayBuffer();
    })
    .then((wasmBinary) => createLibheif({ wasmBinary }));
  // A failed load is tried again by the next request.
  library.catch(() => {
    library = null;
  });
  return library;
}

function displayImage(image: ReturnType<InstanceType<LibHeif["HeifDecoder"]>["decode"]>[number]) {
  const width = image.get_width();
  const height = image.get_height();
  const target = { data: new Uint8ClampedArray(width * height * 4), width, height };
  return new Promise<typeof target | null>((resolve) => {
    image.display(target, (result) => resolve(result ? target : null));
  });
}

/** The pixels as a bitmap the page can draw at once, or null where the worker cannot make one. */
async function drawable(data: Uint8ClampedArray, width: number, height: number): Promise<ImageBitmap | null> {
  if (typeof createImageBitmap !== "function" || typeof ImageData !== "function") return null;
  try {
    return await createImageBitmap(new ImageData(data as Uint8ClampedArray<ArrayBuffer>, width, height));
  } catch {
    return null;
  }
}

async function decode(request: DecodeRequest): Promise<{ answer: DecodeAnswer; transfer: Transferable[] }> {
  const failed = (error: string) => ({
    answer: { id: request.id, width: 0, height: 0, pixels: null, error },
    transfer: [],
  });
  const lib = await loadLibrary();
  const decoder = new lib.HeifDecoder();
  let images: ReturnType<typeof decoder.decode> = [];
  try {
    images = decoder.decode(new Uint8Array(request.bytes));
    if (images.length === 0) return failed(HEIF_IMAGE_NOT_FOUND);
    const drawn = await displayImage(images[0]);
    if (!drawn) return failed(HEIF_PROCESSING_ERROR);
    const { width, height } = drawn;
    const bitmap = await drawable(drawn.data, width, height);
    if (bitmap) return { answer: { id: request.id, width, height, pixels: null, bitmap, error: "" }, transfer: [bitmap] };
    const pixels = drawn.data.buffer as ArrayBuffer;
    return { answer: { id: request.id, width, height, pixels, error: "" }, transfer: [pixels] };
  } catch {
    return failed(HEIF_PROCESSING_ERROR);
  } finally {
    for (const image of images) image.free();
    if (decoder.decoder) lib.heif_context_free(decoder.decoder);
    decoder.decoder = null;
  }
}

// One request at a time: the images of a batch are decoded one after the other, so the
// worker holds at most one decoded image besides the file it is reading.
let queue: Promise<void> = Promise.resolve();

self.onmessage = (event: MessageEvent<DecodeRequest>) => {
  const request = event.data;
  queue = queue.then(async () => {
    try {
      const { answer, transfer } = await decode(request);
      self.postMessage(answer, transfer);
    } catch (error) {
      const text = error instanceof Error ? error.message : String(error);
      self.postMessage({ id: request.id, width: 0, height: 0, pixels: null, error: text } satisfies DecodeAnswer);
    }
  });
};
