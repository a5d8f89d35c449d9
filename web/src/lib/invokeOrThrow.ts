import { errorText, invoke, type CommandName, type CommandResult, type InvokeArgs } from "@/lib/native";

/**
 * One native command whose failure is raised again as an Error with `prefix` before the
 * native text ("Failed to load settings: " + the reason), as the services' callers show it.
 */
export async function invokeOrThrow<K extends CommandName>(
  cmd: K,
  prefix: string,
  ...args: InvokeArgs<K>
): Promise<CommandResult<K>> {
  try {
    return await invoke(cmd, ...args);
  } catch (error) {
    throw new Error(prefix + errorText(error));
  }
}
