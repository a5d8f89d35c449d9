// The records the page alone owns: the preset rows it builds, and the sign-in replies and
// configuration of the backend. Records that cross the invoke boundary come from
// generated/commands.ts, which the build writes from the native descriptions.

import type { ThreadingMode } from "@/generated/commands";

export interface ThreadingPresetRecord {
  type: ThreadingMode;
  description: string;
  concurrency: number;
}

/** The object-store configuration built at sign-in and handed to the upload commands as JSON text. */
export interface R2Config {
  endpoint: string;
  bucket: string;
  access_key: string;
  secret_key: string;
  session_token: string;
  folder: string;
}

export interface TemporaryCredentials {
  accessKeyId: string;
  secretAccessKey: string;
  sessionToken: string;
}

export interface DownloadTokenSet {
  bucket: string;
  paths: string[];
  token: { result?: TemporaryCredentials };
}

export interface DownloadTokens {
  raw_images?: DownloadTokenSet;
  processed_images?: DownloadTokenSet;
}

export interface UploaderLoginReply {
  success: boolean;
  message?: string;
  result: TemporaryCredentials;
  event_info?: { event_name?: string; event_date?: string };
  download_tokens?: DownloadTokens;
}

export interface AuthConfig {
  config: R2Config;
  eventId: string;
  eventName?: string;
  eventDate?: string;
}
