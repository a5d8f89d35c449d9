// One guard for the upload screen's summary boxes: a box whose key is open now, or any box
// asked for within 500 ms of the last one let through, is not shown.
import { errorText, message, type MessageKind } from "@/lib/native";

export const RAPID_DIALOG_MS = 500;
export const DIALOG_DELAY_MS = 100;

/** The key of a title: runs of white space become "-", lower-cased ("Upload Summary" -> "upload-summary"). */
export const dialogKey = (title: string) => title.replace(/\s+/g, "-").toLowerCase();

export class DialogManager {
  private static instance: DialogManager | null = null;
  readonly activeDialogs = new Set<string>();
  lastDialogTime = 0;

  static getInstance(): DialogManager {
    DialogManager.instance ??= new DialogManager();
    return DialogManager.instance;
  }

  /** Resolves once the box is closed, or at once when the guard holds it back. */
  async showDialog(key: string, title: string, text: string, kind: MessageKind): Promise<void> {
    if (this.activeDialogs.has(key)) {
      console.log(`Dialog ${key} is already active, skipping duplicate`);
      return;
    }
    const now = Date.now();
    if (now - this.lastDialogTime < RAPID_DIALOG_MS) {
      console.log(`Preventing rapid dialog: ${key}`);
      return;
    }
    this.activeDialogs.add(key);
    this.lastDialogTime = now;
    try {
      await new Promise((resolve) => setTimeout(resolve, DIALOG_DELAY_MS));
      await message(text, { title, kind });
    } catch (error) {
      console.error("Failed to show dialog:", errorText(error));
    } finally {
      this.activeDialogs.delete(key);
    }
  }

  showManagedDialog(title: string, text: string, kind: MessageKind): Promise<void> {
    return this.showDialog(dialogKey(title), title, text, kind);
  }
}
