import type { LogLine } from "@/generated/commands";
import { errorText, listen } from "@/lib/native";

// Terminal escape sequences: ESC or the one-byte CSI, optional intermediates, up to four digits
// with ";"-separated groups, and one final character.
// eslint-disable-next-line no-control-regex
const ESCAPES = /[\u001b\u009b][[()#;?]*(?:[0-9]{1,4}(?:;[0-9]{0,4})*)?[0-9A-ORZcf-nqry=><]/g;

export function stripEscapes(text: string): string {
  return text.replace(ESCAPES, "");
}

/** Writes one native log line to the page console at its level. */
export function mirrorLogLine({ level, message }: LogLine): void {
  const text = stripEscapes(String(message));
  switch (level) {
    case 1:
      console.log(text);
      break;
    case 2:
      console.debug(text);
      break;
    case 3:
      console.info(text);
      break;
    case 4:
      console.warn(text);
      break;
    case 5:
      console.error(text);
      break;
    default:
      throw new Error(`unknown log level ${level}`);
  }
}

/** Subscribes the console to the native "log://log" event for the page's lifetime. */
export async function startLogMirror(): Promise<void> {
  try {
    await listen("log://log", mirrorLogLine);
    console.log("Logging initialized successfully");
  } catch (error) {
    console.error("Failed to initialize logging:", errorText(error));
  }
}
