// The messages between the page and its HEIC decoding worker.

export interface DecodeRequest {
  id: string;
  bytes: ArrayBuffer;
}

export interface DecodeAnswer {
  id: string;
  width: number;
  height: number;
  /** RGBA, width x height x 4 bytes; null when `error` is set. */
  pixels: ArrayBuffer | null;
  /** Empty on success. */
  error: string;
}

export const HEIF_IMAGE_NOT_FOUND = "Error: HEIF image not found";
export const HEIF_PROCESSING_ERROR = "Error: HEIF processing error";
