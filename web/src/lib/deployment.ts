// Deployment addresses. The program reads its deployment file at start and gives the page the
// addresses below before the page's scripts run, so the page and the native side use the same
// file. Without the host (the page's own tests), the values of the file given at build time
// stand in (see vite.config.ts).
import { hostDeployment } from "@/lib/native";

export interface Deployment {
  backendBaseUrl: string;
  objectStoreEndpoint: string;
  websiteUrl: string;
}

declare const __CORVANE_DEPLOYMENT__: Deployment;

export const deployment: Deployment = { ...(hostDeployment() ?? __CORVANE_DEPLOYMENT__) };
