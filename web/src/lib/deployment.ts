// Deployment hosts, fixed at build time from config/deployment.json (see vite.config.ts).
declare const __CORVANE_DEPLOYMENT__: {
  backendBaseUrl: string;
  objectStoreEndpoint: string;
  websiteUrl: string;
};

export const deployment = __CORVANE_DEPLOYMENT__;
