import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { BrowserRouter } from "react-router";
import { App } from "./app/App";
import "./index.css";

// The window may load the document by its own name; the router starts from "/".
if (window.location.pathname === "/index.html") window.history.replaceState(null, "", "/");

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <BrowserRouter>
      <App />
    </BrowserRouter>
  </StrictMode>,
);
