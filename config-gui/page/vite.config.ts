import { defineConfig } from "vitest/config";

// The page is served from assets compiled into the program, so every path is relative
// and the build lands in dist/.
export default defineConfig({
  base: "./",
  esbuild: { jsx: "automatic" },
  build: { outDir: "dist", emptyOutDir: true, assetsInlineLimit: 0 },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["tests/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/setup.ts"],
    // Tests that read the style sheet as text get its content (jsdom applies it to what
    // they render); other style imports stay empty.
    css: { include: [/styles\.css/] },
  },
});
