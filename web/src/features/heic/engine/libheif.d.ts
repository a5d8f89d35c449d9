// The part of libheif-js (its WebAssembly build, an Emscripten module with libde265) that the
// decoding worker uses.
declare module "libheif-js/libheif-wasm/libheif.js" {
  export interface HeifImage {
    get_width(): number;
    get_height(): number;
    /** Decodes into `target.data` (RGBA, width x height); calls back with `target`, or null on failure. */
    display(
      target: { data: Uint8ClampedArray; width: number; height: number },
      done: (result: { data: Uint8ClampedArray } | null) => void,
    ): void;
    free(): void;
  }
  export interface HeifDecoder {
    /** The top-level images of the container; empty when it cannot be parsed or holds none. */
    decode(bytes: Uint8Array): HeifImage[];
    decoder: unknown;
  }
  export interface LibHeif {
    HeifDecoder: new () => HeifDecoder;
    heif_context_free(context: unknown): void;
  }
  const factory: (options?: { wasmBinary?: ArrayBuffer; print?: (t: string) => void; printErr?: (t: string) => void }) => LibHeif;
  export default factory;
}
