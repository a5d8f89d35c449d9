// The words shown beside the settings values.

export function threadsWord(threads: number, cpuCores: number): string {
  if (threads === 1) return "Single thread";
  if (threads === cpuCores) return "Max threads";
  return "Optimized";
}

export function qualityWord(quality: number): string {
  const word = quality >= 90 ? "Highest" : quality >= 80 ? "High" : quality >= 70 ? "Good" : quality >= 50 ? "Medium" : "Low";
  return `${word} quality`;
}

export function connectionsWord(connections: number): string {
  if (connections <= 8) return "Conservative";
  if (connections <= 32) return "Balanced";
  return "Aggressive";
}

export function retentionWord(days: number): string {
  if (days <= 14) return "Aggressive";
  if (days <= 30) return "Standard";
  if (days <= 90) return "Extended";
  return "Long-term";
}

const COMPRESSION_MODE_COLOURS: Record<string, string> = {
  Conservative: "bg-green-100 text-green-800",
  Balanced: "bg-blue-100 text-blue-800",
  Aggressive: "bg-orange-100 text-orange-800",
  Custom: "bg-purple-100 text-purple-800",
};

const UPLOAD_MODE_COLOURS: Record<string, string> = {
  Conservative: "bg-emerald-100 text-emerald-800",
  Balanced: "bg-teal-100 text-teal-800",
  Aggressive: "bg-cyan-100 text-cyan-800",
  Custom: "bg-indigo-100 text-indigo-800",
};

const OTHER_MODE = "bg-gray-100 text-gray-800";

export function modeColours(kind: "compression" | "upload", mode: string): string {
  const table = kind === "compression" ? COMPRESSION_MODE_COLOURS : UPLOAD_MODE_COLOURS;
  return table[mode] ?? OTHER_MODE;
}
