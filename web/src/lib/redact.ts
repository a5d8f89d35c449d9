// Credentials never reach the error box: reply bodies shown to the user pass through here first.

const MASK = "***";

/**
 * Members whose values are credentials: the object-store keys and any token or password member
 * ("token", "sessionToken", "access_token", "password", ...). A holder such as "download_tokens"
 * is walked into, so its bucket and paths stay readable while each inner "token" is masked.
 */
export function isSecretKey(key: string): boolean {
  return /^(accesskeyid|secretaccesskey)$/i.test(key) || /(token|password)$/i.test(key);
}

/** A copy of a JSON value with the value of every secret member, at any depth, replaced by "***". */
export function maskSecrets(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(maskSecrets);
  if (value && typeof value === "object") {
    const out: Record<string, unknown> = {};
    for (const [key, member] of Object.entries(value)) {
      out[key] = isSecretKey(key) ? MASK : maskSecrets(member);
    }
    return out;
  }
  return value;
}

// A JSON-shaped `"key": value` pair inside free text; the value is a string, number, literal,
// or a flat object/array (nested ones are cut at their first closing bracket, still masked).
const PAIR = /("([^"\\]*(?:\\.[^"\\]*)*)"\s*:\s*)("(?:[^"\\]|\\.)*"|\{[^{}]*\}|\[[^[\]]*\]|[^,}\]\s]+)/g;

/** Free text with the values of secret JSON members replaced by "***". */
export function maskSecretsInText(text: string): string {
  return text.replace(PAIR, (whole, head: string, key: string) => (isSecretKey(key) ? `${head}"${MASK}"` : whole));
}
