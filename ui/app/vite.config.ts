/// <reference types="vitest/config" />
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vite";
// @ts-expect-error: a plain Node script, without types.
import { writeAvatar } from "./tools/make-avatar.mjs";

// The avatar model is made, never committed: written before every build (and dev start) into
// src/assets, where the overlay imports it from.
const avatarModel = (): Plugin => ({
  name: "zorvane-avatar-model",
  buildStart() {
    writeAvatar();
  },
});

// three.js is shared by the two 3D views: one chunk of its own named after its module, never
// copied into either view. What else both views share goes with it, so no other chunk appears.
function manualChunks(id: string): string | undefined {
  if (/[\\/]node_modules[\\/]three[\\/]build[\\/]/.test(id)) return "three.module";
  if (/[\\/]src[\\/]views[\\/]three[\\/]/.test(id)) return "three.module";
  return undefined;
}

// Everything the page loads comes from its own origin: no inlined module preload helper, no
// public CDN, and the hashed names "[name]-[hash]" the server serves as immutable. The views
// loaded on demand keep their own names; their styles join the one stylesheet.
export default defineConfig({
  plugins: [avatarModel(), react(), tailwindcss()],
  base: "/",
  assetsInclude: ["**/*.glb"],
  build: {
    target: "es2022",
    assetsDir: "assets",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    sourcemap: false,
    // The main script carries the terminal with its WebGL renderer (about 920 kB).
    chunkSizeWarningLimit: 1000,
    rollupOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        // The one stylesheet is named after the page's entry, as the main script is.
        assetFileNames: (asset) =>
          asset.names.includes("style.css") ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
        manualChunks,
      },
    },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "tools/**/*.test.mjs"],
  },
});
