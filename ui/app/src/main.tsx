import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { installAdoptedStyles } from "./ui/adoptedStyles";
import "./styles.css";

installAdoptedStyles();
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
