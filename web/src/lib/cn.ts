import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

/**
 * Joins class names, leaving out the false and empty ones, and resolves conflicting utility
 * classes so that the later one wins as written (`cn("p-4 pt-0", "p-6")` is "p-6").
 */
export function cn(...parts: ClassValue[]): string {
  return twMerge(clsx(parts));
}
