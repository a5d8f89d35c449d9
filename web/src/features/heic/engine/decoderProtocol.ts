// The messages between the page and its HEIC decoding worker.

export interface DecodeRequest {
  id: string;
  bytes: ArrayBuffer;
}

export interface DecodeAnswer {
  id: string;
  width: number;
  height: number;
  /** RGBA, width x height x 4 bytes; null when `error` is set or the pixels come as `bitmap`. */
  pixels: ArrayBuffer | null;
  /**
   * The same pixels made drawable by the worker, where it can: the page then only copies them
   * onto its canvas, and the conversion of the pixels for drawing happens off the page's thread.
   */
  bitmap?: ImageBitmap;
  /** Empty on success. */
  error: string;
}

export const HEIF_IMAGE_NOT_FOUND = "Error: HEIF image not found";
export const HEIF_PROCESSING_ERROR = "Error: HEIF processing error";
